#include "app/pages/tool_pages.h"

#include "app/pages/info_view_controller.h"

void VLRegisterToolPages()
{
    VLToolViewController::registerToolViewControllerClass(kVLInformationToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(VLToolViewController::create<VLInfoViewController>(toolID));
    });
}
