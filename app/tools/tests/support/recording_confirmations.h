// A confirmation presenter for the pages' tests: every confirmation asked
// is kept (its message) and answered as told, by the position of the
// button (for a cancel question the first button stops, the second carries
// on, which is the answer when none is left).
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "appframework/gui/confirm_operation_controller.h"

namespace pages_test {

class RecordingConfirmations : public VLConfirmPresenter {
public:
    std::vector<std::string> asked;
    std::deque<long> answers;
    long answer(const VLConfirmOperationController& panel)
    {
        asked.push_back(panel.message());
        if (answers.empty()) return VLConfirmOperationController::kCancelButtonTag;
        const long a = answers.front();
        answers.pop_front();
        return a;
    }
    void beginSheet(const VLConfirmOperationController& panel, std::function<void(long)> answered) override
    {
        answered(answer(panel));
    }
    long runModal(const VLConfirmOperationController& panel) override { return answer(panel); }
};

} // namespace pages_test
