// Small pieces the Ignivane files share.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "tasks/task_group.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace ignivane {

// A record at error level in the application's trace log.
template <class... Args>
void logError(const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(0, 0, 3, format, args...);
        } catch (const std::exception&) {
        }
    }
}

// A task that fails at once with a POSIX error and the text; for a step
// that cannot be made, so that the chain stops there.
inline std::shared_ptr<VLTask> failingTask(int code, const std::string& text)
{
    return VLBlockTask::taskWithBlock([code, text](std::optional<ns::Error>& error) {
        error = ns::Error::posix(code, ns::Dict{{ns::NSLocalizedDescriptionKey, text}});
    });
}

} // namespace ignivane
