// store_probe FOLDER KEY VALUE: opens the store in FOLDER, writes VALUE under
// KEY, lets the five seconds pass on a manual clock and waits for the save.
// Prints every error message on standard output, one a line; exits 0 when
// the store could be opened.
#include "appframework/persistent_store.h"

#include "base/ostream_format.h"
#include "base/text_log.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

class ErrorPrinter : public KT::log::logger {
public:
    void write(int level, const char* format, const KT::format_arg* args, std::size_t count) override
    {
        if (level != KT::log::level_error) return;
        std::ostringstream os;
        KT::ostream_format(os, format, args, count);
        std::lock_guard lock(mutex_);
        std::cout << os.str() << std::endl;
    }
    void set_level(int) override {}

private:
    std::mutex mutex_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: store_probe FOLDER KEY VALUE\n";
        return 64;
    }
    KT::log::set_logger(std::make_shared<ErrorPrinter>());
    auto clock = ns::ManualClock::create();
    auto loop = ns::RunLoop::create(clock);
    auto store = KTPersistentStore::persistentStoreWithURL(argv[1], loop);
    if (!store) return 1;
    store->setObject(std::string(argv[3]), argv[2]);
    store->waitForPendingWork();
    clock->advance(std::chrono::seconds(KTPersistentStore::kResidenceSeconds));
    loop->runOnce(std::chrono::nanoseconds(0));
    store->waitForPendingWork();
    return 0;
}
