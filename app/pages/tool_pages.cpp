/*
 * Ties three tool IDs to the page classes that present them, by giving VLToolViewController a
 * factory for each. A factory passes the ID on to the page it creates.
 */
#include "app/pages/tool_pages.h"

#include "app/pages/glintcheck_view_controller.h"
#include "app/pages/info_view_controller.h"
#include "app/pages/scan_view_controller.h"

void VLRegisterToolPages()
{
    // The cast makes the lambda's deduced return type a pointer to the base class.
    VLToolViewController::registerToolViewControllerClass(kVLInformationToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(VLToolViewController::create<VLInfoViewController>(toolID));
    });
    VLToolViewController::registerToolViewControllerClass(VLPhysicalCheckToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(VLToolViewController::create<VLScanViewController>(toolID));
    });
    VLToolViewController::registerToolViewControllerClass(VLGlintcheckToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(
            VLToolViewController::create<VLGlintcheckViewController>(toolID));
    });
}
