// Test support of the disk model: media made from fields, a media table,
// and a notification poster on a run loop with a manual clock that the test
// runs on its own thread (standing in for the main run loop).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/media_notifications.h"
#include "media/media_provider.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"

namespace media_test {

// A media of the name whose fields fill sets, entered in table when given.
inline std::shared_ptr<KTMedia> makeMedia(const std::string& name, const std::shared_ptr<KTMediaTable>& table,
                                          const std::function<void(KTMediaFields&)>& fill = {})
{
    auto media = KTMedia::initWithDeviceName(name, table);
    if (fill)
        media->modify(fill);
    if (table)
        table->add(media);
    return media;
}

// A whole disk of the name as the kernel reports it: size bytes in blocks
// of blockSize (a loop device's disk, for the tasks that read it).
inline std::shared_ptr<KTMedia> diskOfSize(const std::string& name, std::uint64_t size, std::uint64_t blockSize)
{
    return makeMedia(name, nullptr, [&](KTMediaFields& f) {
        f.e_media.set("Size", size);
        f.e_devBlockSize = blockSize;
    });
}

// A writable volume of the name with the file system fsType, mounted at
// where as the kernel would list it (fsTypeName); fill sets further fields.
inline std::shared_ptr<KTMedia> mountedVolume(const std::string& name, KTMediaFSType fsType,
                                              const std::string& fsTypeName, const std::string& where,
                                              const std::function<void(KTMediaFields&)>& fill = {})
{
    auto media = KTMedia::initWithDeviceName(name, {});
    KTMediaMountRecord record;
    record.fsTypeName = fsTypeName;
    record.mountPoint = where;
    media->setIsMounted(record);
    media->modify([&](KTMediaFields& f) {
        f.e_fsType = fsType;
        f.set(KTMediaFlag::mediaWritable, true);
        f.set(KTMediaFlag::volumeWritable, true);
        if (fill)
            fill(f);
    });
    return media;
}

// While it lives, neither the home folder nor the application is on any
// volume a test makes (only a media mounted at "/" is the running system).
struct NoHomeOrApplicationVolume {
    NoHomeOrApplicationVolume()
    {
        KTMedia::setHomeFolderDevice(std::uint64_t(0xfffffff0));
        KTMedia::setApplicationVolumeDevice(std::uint64_t(0xfffffff1));
    }
    ~NoHomeOrApplicationVolume()
    {
        KTMedia::setHomeFolderDevice(std::nullopt);
        KTMedia::setApplicationVolumeDevice(std::nullopt);
    }
    NoHomeOrApplicationVolume(const NoHomeOrApplicationVolume&) = delete;
    NoHomeOrApplicationVolume& operator=(const NoHomeOrApplicationVolume&) = delete;
};

// Makes child a child of parent, as the registry reader links them.
inline void link(const std::shared_ptr<KTMedia>& parent, const std::shared_ptr<KTMedia>& child)
{
    child->modify([&](KTMediaFields& f) { f.e_parent = parent; });
    parent->addChild(child);
}

// The notifications an observer saw, in order.
struct Seen {
    std::string name;
    std::string object;  // the media's BSD name, the text, or ""
    ns::Dict userInfo;
};

class PosterHarness {
public:
    PosterHarness()
    {
        KTMediaNotificationPoster::setShared(poster);
        token = center.addObserver("", nullptr, nullptr, [this](const ns::Notification& n) {
            Seen s{n.name(), "", n.userInfo()};
            if (auto media = n.objectAs<KTMedia>())
                s.object = media->bsdName();
            else if (auto text = n.objectAs<const std::string>())
                s.object = *text;
            seen.push_back(std::move(s));
        });
    }
    ~PosterHarness()
    {
        center.removeObserver(token);
        KTMediaNotificationPoster::setShared(nullptr);
    }

    // Runs what the loop has to do at the clock's current reading.
    void drain()
    {
        while (loop->runOnce(std::chrono::nanoseconds(0)) == ns::RunLoop::RunResult::HandledSource) {
        }
    }
    void advance(std::chrono::nanoseconds step)
    {
        clock->advance(step);
        drain();
    }
    // Runs the loop, waiting for what other threads post to it, until done
    // answers true; false when `limit` of real time passes first (a guard
    // against a hang, not a measure: nothing waits for time to pass).
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::mutex mutex;
        std::condition_variable finished;
        bool over = false;
        std::atomic<bool> timedOut{false};
        std::thread guard([&] {
            std::unique_lock lock(mutex);
            if (!finished.wait_for(lock, limit, [&] { return over; })) {
                timedOut = true;
                loop->post([] {});
            }
        });
        drain();
        bool ok = done();
        while (!ok && !timedOut) {
            loop->runOnce(ns::Clock::distantFuture());
            drain();
            ok = done();
        }
        {
            std::lock_guard lock(mutex);
            over = true;
        }
        finished.notify_all();
        guard.join();
        return ok;
    }
    // Runs the loop until `line` is heard after the line last awaited this
    // way (or after `markNow`), and moves past it. Other programs attach and
    // detach loop devices meanwhile and the kernel's word of a device can
    // come late: an older line under the same name is never taken for it.
    bool awaitLine(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        auto at = [&] {
            const auto all = lines();
            return std::find(all.begin() + static_cast<std::ptrdiff_t>(std::min(cursor, all.size())), all.end(),
                             line) - all.begin();
        };
        if (!runUntil([&] { return static_cast<std::size_t>(at()) < seen.size(); }, limit))
            return false;
        cursor = static_cast<std::size_t>(at()) + 1;
        return true;
    }
    void markNow() { cursor = seen.size(); }
    bool heardSinceMark(const std::string& line) const
    {
        const auto all = lines();
        return std::find(all.begin() + static_cast<std::ptrdiff_t>(std::min(cursor, all.size())), all.end(), line) !=
               all.end();
    }

    // The names of the notifications seen, each with its object: "Appeared sda1".
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const auto& s : seen) {
            std::string name = s.name;
            if (name.rfind("KTMediaNotification", 0) == 0)
                name = name.substr(19);
            out.push_back(s.object.empty() ? name : name + " " + s.object);
        }
        return out;
    }

    std::shared_ptr<ns::ManualClock> clock = ns::ManualClock::create();
    std::shared_ptr<ns::RunLoop> loop = ns::RunLoop::create(clock);
    ns::NotificationCenter center;
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    std::shared_ptr<KTMediaNotificationPoster> poster = KTMediaNotificationPoster::create(loop, center, table);
    std::vector<Seen> seen;
    std::size_t cursor = 0;
    ns::NotificationCenter::ObserverToken token;
};

}  // namespace media_test
