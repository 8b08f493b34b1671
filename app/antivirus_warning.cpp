/*
 * Reads the setting, then queues the scanner check and returns at once, so a true result says only
 * that the check was queued, not that a conflict was found.
 */
#include "app/antivirus_warning.h"

#include <future>

#include "base/async_queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/user_notifications.h"

namespace velmora {

bool VLDisplayAntivirusWarning(const ns::UserDefaults& defaults, VLAntivirusWarningSeams seams)
{
    if (!defaults.boolForKey(kVLShowAVInstalledWarningKey, true)) return false;
    auto post = seams.post ? std::move(seams.post) : [](const ns::Error& error) {
        VLUserNotificationController::defaultPassiveNotificationController().postNotificationUsingError(error, true);
    };
    // Both closures hold their own copy of post, because this function's locals are gone when they
    // run.
    KT::async::default_queue().async(std::packaged_task<void()>([check = std::move(seams.check), post]() mutable {
        // The completion comes on the main queue.
        KTFindConflictingAntivirus(
            [post](const std::optional<ns::Error>& conflict) {
                if (conflict) post(*conflict);
            },
            check);
    }));
    return true;
}

} // namespace velmora
