// The launch's antivirus warning over fake module lists: the setting decides
// whether the check runs; a loaded scanner's module gives one forced
// notification naming the product.
#include "app/antivirus_warning.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "platform/foundation/error.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScratchDir;

// Gathers what the post callback delivers. size() takes the mutex itself and std::mutex is not
// recursive, so code that already holds the lock must read errors directly.
struct Posted {
    std::mutex mutex;
    std::vector<ns::Error> errors;
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return errors.size();
    }
};

TEST(AntivirusWarning, TheSettingDecidesAndAFoundScannerIsPostedOnce)
{
    ScratchDir dir("avwarn");
    // Only scanner_hook matches a product listed below. absent_mod is in no line, so "Not Loaded"
    // must stay out of the message.
    velmora_test::writeFile(dir / "root/proc/modules",
                            "ext4 1 0 - Live 0x0\nscanner_hook 2 0 - Live 0x0\nusb_storage 3 0 - Live 0x0\n");
    struct Case {
        const char* what;
        std::optional<bool> setting;
        bool runs;
    } cases[] = {{"registered (absent)", std::nullopt, true}, {"on", true, true}, {"off", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case opens defaults at a path of its own, so a setting stored by "on" cannot reach
        // "off".
        auto defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir / c.what);
        if (c.setting) defaults->setObject(velmora::kVLShowAVInstalledWarningKey, *c.setting);
        // The callback holds a share of this object, so a post that came late would still find it
        // alive.
        auto posted = std::make_shared<Posted>();
        velmora::VLAntivirusWarningSeams seams;
        seams.check.root = dir / "root";
        seams.check.products = std::vector<KTAntivirusProduct>{{"Scanner One", {"scanner_hook"}},
                                                               {"Not Loaded", {"absent_mod"}}};
        seams.post = [posted](const ns::Error& e) {
            EXPECT_TRUE(ns::isMainThread()) << "the answer comes on the main queue";
            std::lock_guard lock(posted->mutex);
            posted->errors.push_back(e);
        };
        // The result says whether the check was started, not whether a scanner was found.
        EXPECT_EQ(velmora::VLDisplayAntivirusWarning(*defaults, seams), c.runs);
        if (c.runs) {
            // The answer arrives through the main queue, so the test has to run the main loop
            // itself while it waits. The predicate locks inside size(), hence the lock is taken
            // only afterwards.
            ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return posted->size() > 0; },
                                                   std::chrono::seconds(30)));
            std::lock_guard lock(posted->mutex);
            ASSERT_EQ(posted->errors.size(), 1u);
            const auto reason = posted->errors[0].userInfo().string(ns::NSLocalizedFailureReasonErrorKey);
            ASSERT_TRUE(reason);
            EXPECT_NE(reason->find("Scanner One"), std::string::npos) << *reason;
            EXPECT_EQ(reason->find("Not Loaded"), std::string::npos) << *reason;
        } else {
            EXPECT_EQ(posted->size(), 0u);
        }
    }
}

} // namespace
