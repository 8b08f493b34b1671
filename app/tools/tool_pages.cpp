#include "app/tools/tool_pages.h"

#include "app/tools/info_view_controller.h"
#include "app/tools/repair_view_controller.h"
#include "app/tools/repartition/repartition_view_controller.h"
#include "app/tools/shred_view_controller.h"
#include "app/tools/speed_view_controller.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/shred_task.h"

void VLRegisterToolPages()
{
    VLToolViewController::registerToolViewControllerClass(kVLInformationToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(VLToolViewController::create<VLInfoViewController>(toolID));
    });
    // One page class for the checker's three tools.
    for (const char* tool : {VLVerifyToolID, VLRepairToolID, VLRebuildCatalogToolID})
        VLToolViewController::registerToolViewControllerClass(tool, [](const std::string& toolID) {
            return std::static_pointer_cast<VLToolViewController>(
                VLToolViewController::create<VLRepairViewController>(toolID));
        });
    VLToolViewController::registerToolViewControllerClass(VLSecureEraseToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(VLToolViewController::create<VLShredViewController>(toolID));
    });
    VLSpeedViewController::registerPageClass();
    VLRepartitionViewController::registerPageClass();
}
