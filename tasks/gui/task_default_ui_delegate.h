// VLTaskDefaultUIDelegate: the ready-made answer to a task's question about
// an error (a bad block during a copy). Pages that start such a task give it
// this delegate:
//
//   task->setUIDelegate(VLTaskDefaultUIDelegate::UIDelegate());
//
// The question is shown on the confirmation panel: the error's description
// as the warning line, its failure reason as the message, and its recovery
// options as buttons. Option 1 takes the Cancel button when its title is
// "Cancel" (any case; option 0 then takes the OK button), else the OK button
// (option 0 then takes Cancel); without option 1, option 0 takes the OK
// button. Option 2 is the alternate button. The panel is shown even when the
// user turned confirmations off: a question must be answered, or the task
// would wait for ever.
//
// While another confirmation is shown, a plain warning alert is used
// instead: the description as message, the failure reason as informative
// text, buttons for options 1, 0 and 2 in that order (each only when given).
//
// Either way the handler receives the index of the option whose button was
// pressed, or -1 for a button that carries no option.
#pragma once

#include <memory>

#include "tasks/task.h"

class VLTaskDefaultUIDelegate : public VLTaskUserInteractionDelegate {
public:
    static std::shared_ptr<VLTaskDefaultUIDelegate> UIDelegate();
    void getRequiredResponseToError(const ns::Error& error, std::function<void(long response)> responseHandler) override;
};
