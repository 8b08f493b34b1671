/*
 * Fills VLToolViewController's table of page classes, so that a tool ID can be turned into the
 * page that shows it. Some pages are entered here with a small factory per tool ID; the others
 * enter themselves through their own registerPageClass. No page is built during registration: a
 * factory runs only when it is called with a tool ID, and it hands that ID on to the page it
 * creates.
 */
#include "app/tools/tool_pages.h"

// The pages' members point at these: their classes are made here.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>

#include "app/presentation/status_view.h"
#include "app/tools/active_files_view_controller.h"
#include "app/tools/clone_view_controller.h"
#include "app/tools/defrag_view_controller.h"
#include "app/tools/glintcheck_view_controller.h"
#include "app/tools/info_view_controller.h"
#include "app/tools/initialize_view_controller.h"
#include "app/tools/malware_scan_view_controller.h"
#include "app/tools/repair_view_controller.h"
#include "app/tools/repartition/repartition_view_controller.h"
#include "app/tools/scan_view_controller.h"
#include "app/tools/set_icon_view_controller.h"
#include "app/tools/shred_view_controller.h"
#include "app/tools/speed_view_controller.h"
#include "app/tools/system_recovery_view_controller.h"
#include "app/tools/thinmoor_view_controller.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/shred_task.h"

void VLRegisterToolPages()
{
    // The factory captures nothing and gets the tool ID as its argument, so it can outlive this
    // function. The cast gives the page back as its base class while the shared pointer goes on
    // owning the whole page.
    VLToolViewController::registerToolViewControllerClass(kVLInformationToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(VLToolViewController::create<VLInfoViewController>(toolID));
    });
    // One page class for the checker's three tools.
    for (const char* tool : {VLVerifyToolID, VLRepairToolID, VLRebuildCatalogToolID})
        VLToolViewController::registerToolViewControllerClass(tool, [](const std::string& toolID) {
            // The loop variable is not captured: the ID the page gets is the one the factory is
            // called with, and this is how one class can tell the three tools apart.
            return std::static_pointer_cast<VLToolViewController>(
                VLToolViewController::create<VLRepairViewController>(toolID));
        });
    VLToolViewController::registerToolViewControllerClass(VLSecureEraseToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(VLToolViewController::create<VLShredViewController>(toolID));
    });
    // The tool's name and its page's name differ here: the physical check is shown by the scan
    // page, as secure erase above is shown by the shred page.
    VLToolViewController::registerToolViewControllerClass(VLPhysicalCheckToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(VLToolViewController::create<VLScanViewController>(toolID));
    });
    VLToolViewController::registerToolViewControllerClass(VLGlintcheckToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(
            VLToolViewController::create<VLGlintcheckViewController>(toolID));
    });
    VLToolViewController::registerToolViewControllerClass(VLInitializeToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(
            VLToolViewController::create<VLInitializeViewController>(toolID));
    });
    VLToolViewController::registerToolViewControllerClass(VLDefragmentToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(VLToolViewController::create<VLDefragViewController>(toolID));
    });
    VLToolViewController::registerToolViewControllerClass(VLMalwareScanToolID, [](const std::string& toolID) {
        return std::static_pointer_cast<VLToolViewController>(
            VLToolViewController::create<VLMalwareScanViewController>(toolID));
    });
    // From here on the pages enter themselves, which keeps their tool IDs and factories with their
    // own code. A new page of this kind needs its header included above and its call added to this
    // list.
    VLSpeedViewController::registerPageClass();
    VLSetIconViewController::registerPageClass();
    VLRepartitionViewController::registerPageClass();
    VLSystemRecoveryViewController::registerPageClass();
    VLCloneViewController::registerPageClass();
    VLThinmoorViewController::registerPageClass();
    VLActiveFilesViewController::registerPageClass();
}
