// The fixture of the space-reclaiming engine's tests: a scratch tree of
// a test user's (root runs the tests), a client that works with that user's
// file credentials, identities as the client saw items, and a recorder of
// the engine's reports that runs the main loop until the end.
#pragma once

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/reclaim/qn_engine.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace qn_test {

inline constexpr uid_t kUser = 65534;
inline constexpr uid_t kOther = 64000;

// A file-credential switch of the test thread's own, standing in for the
// daemon's (the engine is handed it like any other).
inline QNClient clientFor(uid_t uid)
{
    return QNClient{uid, uid, [uid](const std::function<void()>& work) {
                        const int oldGid = ::setfsgid(uid);
                        const int oldUid = ::setfsuid(uid);
                        work();
                        ::setfsuid(static_cast<uid_t>(oldUid));
                        ::setfsgid(static_cast<gid_t>(oldGid));
                    }};
}

inline QNItemIdentity identityOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return QNItemIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

inline ns::Dict identityDict(const QNItemIdentity& id)
{
    return ns::Dict{{"device", ns::Value(id.device)},
                    {"inode", ns::Value(id.inode)},
                    {"size", id.size},
                    {"mtime", id.mtime},
                    {"mtimeNanoseconds", *id.mtimeNanoseconds}};
}

struct EngineRun {
    std::vector<std::optional<ns::Dict>> reports;
    bool ended = false;
    std::function<bool(const ns::Dict&)> answer;

    QNEngine::Progress progress()
    {
        return [this](const ns::Dict* report) {
            reports.push_back(report ? std::optional<ns::Dict>(*report) : std::nullopt);
            if (!report) ended = true;
            return report && answer ? answer(*report) : false;
        };
    }
    bool wait()
    {
        auto loop = ns::RunLoop::main();
        velmora_test::LoopWaker waker(*loop);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended && std::chrono::steady_clock::now() < end) loop->runOnce(std::chrono::milliseconds(20));
        return ended;
    }
    // The done report of the item.
    std::optional<ns::Dict> done(const std::string& path) const
    {
        for (const auto& r : reports)
            if (r && r->contains("archived") && r->get("fspath").stringValue() == path) return r;
        return std::nullopt;
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        root_ = dir_.file("tree");
        folder(root_, kUser);
    }
    void folder(const std::string& path, uid_t owner, mode_t mode = 0755)
    {
        ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }
    void file(const std::string& path, const std::string& bytes, uid_t owner)
    {
        velmora_test::writeFile(path, bytes);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }
    ns::Dict request(const std::vector<std::string>& files, const ns::Dict& identities, const ns::Dict& aliases = {},
                     const ns::Dict& masterIdentities = {})
    {
        ns::Array paths;
        for (const auto& f : files) paths.push_back(ns::Value(f));
        ns::Error error;
        auto data = ns::dataFromPropertyList(ns::Value(ns::Dict{{"files", paths},
                                                                {"identities", identities},
                                                                {"duplicateAliases", aliases},
                                                                {"masterIdentities", masterIdentities}}),
                                             ns::PropertyListFormat::Binary, &error);
        EXPECT_TRUE(data) << error.description();
        return ns::Dict{{"plist", ns::Value(data ? *data : ns::Data())}};
    }

    velmora_test::ScratchDir dir_{"reclaim"};
    std::string root_;
};

} // namespace qn_test
