#include "app/pages/tool_pages.h"

#include "app/pages/info_view_controller.h"
#include "app/pages/shred_view_controller.h"
#include "tasks/operations/shred_task.h"

void VLRegisterToolPages()
{
    VLToolViewController::registerToolViewControllerClass(kVLInformationToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(VLToolViewController::create<VLInfoViewController>(toolID));
    });
    VLToolViewController::registerToolViewControllerClass(VLSecureEraseToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(VLToolViewController::create<VLShredViewController>(toolID));
    });
}
