// Test support for the helper client: a scripted stand-in for the service
// manager and the authorization (the job client's environment), a helper
// service in this process on a socket folder of the test's own that
// records what it receives and answers as the test says, and a bundle
// folder the client takes for the main bundle.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appframework/helper_client.h"
#include "appframework/ipc_connection.h"
#include "appframework/ipc_message.h"
#include "base/text_log.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "platform/ipc/socket_paths.h"
#include "platform/launchd/job_places.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

namespace helperclienttest {

using MessagePtr = std::shared_ptr<KTIPCMessage>;

// The keys a message carries on the wire, without the out-of-band ones.
inline std::vector<std::string> wireKeys(const MessagePtr& message)
{
    std::vector<std::string> keys;
    for (const auto& key : message->allKeys()) {
        if (!KTIPCIsOutOfBandKey(key)) keys.push_back(key);
    }
    return keys;
}

// How long a test waits for something that a broken client would never
// do, so that it fails instead of hanging. Nothing is measured.
inline constexpr auto kPatience = std::chrono::seconds(60);

using LogCapture = velmora_test::TextLogCapture;

// One ordered record of everything that happened, written by the fakes and
// by the service, with a condition to wait on.
class Journal {
public:
    void add(std::string entry)
    {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        cv_.notify_all();
    }
    std::vector<std::string> entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t count(const std::string& entry) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
    }
    std::size_t countPrefix(const std::string& prefix) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const std::string& e) {
            return e.rfind(prefix, 0) == 0;
        }));
    }
    bool waitFor(const std::string& entry)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] {
            return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> entries_;
};

// What the in-process helper does with a request.
enum class Answer {
    success,     // "KTresponse" without error
    failure,     // "KTresponse" with the scripted error
    unreadable,  // "KTresponse" whose "_err_" is data that holds no error
    hangUp,      // closes the peer's connection without a reply
};

// A helper service in this process under the helper's label. Its tag block
// is the helper's, wrapped so that it counts the requests whose tag it
// verified. Every request goes into the journal as "msg <type>" and is kept.
class FakeHelper {
public:
    struct State {
        std::mutex mutex;
        std::vector<MessagePtr> requests;
        Answer answer = Answer::success;
        ns::Error error;
        int verifiedTags = 0;
        Journal* journal = nullptr;
    };

    explicit FakeHelper(Journal& journal, const std::string& name = KTPrivilegedHelperLabel)
        : state_(std::make_shared<State>())
    {
        state_->journal = &journal;
        auto state = state_;
        connection_ = KTIPCConnection::serviceConnectionWithXPCName(name, nullptr, [state](MessagePtr request) {
            if (!request) return;
            Answer answer;
            ns::Error error;
            Journal* journal;
            {
                std::lock_guard lock(state->mutex);
                state->requests.push_back(request);
                answer = state->answer;
                error = state->error;
                journal = state->journal;
            }
            const std::string type = request->type().value_or("");
            if (journal) journal->add("msg " + type);
            if (type == KTHelperRemoveSelfMessageType) return; // never answered
            auto peer = request->connection().lock();
            if (!peer) return;
            if (answer == Answer::hangUp) {
                peer->close();
                return;
            }
            auto reply = KTIPCMessage::replyToMessage(*request, KTHelperResponseMessageType);
            if (answer == Answer::failure) reply->setError(error);
            if (answer == Answer::unreadable) reply->setObject(ns::Value(ns::Data(std::string_view("\x01\x02"))),
                                                               KTIPCErrorKey);
            peer->sendMessage(reply);
        });
        EXPECT_TRUE(connection_) << "the fake helper cannot listen";
        if (connection_) {
            auto verify = KTIPCServiceTagBlock(name);
            connection_->setAerrorHandler(
                [state, verify](const ns::Data& packet, std::optional<ns::Data>& tag) -> std::optional<ns::Data> {
                    const bool receiving = tag.has_value();
                    auto result = verify(packet, tag);
                    if (receiving && result) {
                        std::lock_guard lock(state->mutex);
                        ++state->verifiedTags;
                    }
                    return result;
                });
        }
    }
    ~FakeHelper()
    {
        {
            std::lock_guard lock(state_->mutex);
            state_->journal = nullptr;
        }
        if (connection_) connection_->close();
    }
    FakeHelper(const FakeHelper&) = delete;
    FakeHelper& operator=(const FakeHelper&) = delete;

    void answerWith(Answer answer, ns::Error error = {})
    {
        std::lock_guard lock(state_->mutex);
        state_->answer = answer;
        state_->error = std::move(error);
    }
    std::vector<MessagePtr> requests() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }
    int verifiedTags() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->verifiedTags;
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<KTIPCConnection> connection_;
};

// The service manager, the program files and the authorization as the
// test scripts them. Each call goes into the journal:
//   "authorize <right> <prompt>", "bless <label> <bundle>", "remove <label>",
//   "sleep <microseconds>", "activate".
struct FakeSystem {
    Journal journal;

    std::mutex mutex;
    std::optional<ns::Dict> job;                       // the system domain's job
    std::map<std::string, ns::Dict> programInfo;       // program path -> its information dictionary
    bool authorizationGranted = true;
    // Outcomes of the blessing attempts in turn (an empty error: success);
    // once used up, blessing succeeds.
    std::deque<ns::Error> blessOutcomes;
    // Run after each successful blessing (a test starts its helper there,
    // as socket activation would on the first connection).
    std::function<void()> afterBless;
    ns::Error removeFailure;                           // empty: removal succeeds
    // Run when the client waits 1 s for an outdated helper to leave: the
    // wait lasts until the helper has the "removeSelf_".
    bool awaitRemoveSelf = true;
    std::vector<std::string> authorizationRights;      // rights of the authorizations blessing/removal got

    KTSMJobClient::Environment environment(const std::string& bundlePath)
    {
        KTSMJobClient::Environment e;
        e.copyJobDictionary = [this](const std::string& label) -> std::optional<ns::Dict> {
            std::lock_guard lock(mutex);
            if (label != KTPrivilegedHelperLabel) return std::nullopt;
            return job;
        };
        e.copyInfoDictionaryForProgram = [this](const std::string& path) -> std::optional<ns::Dict> {
            std::lock_guard lock(mutex);
            const auto it = programInfo.find(path);
            if (it == programInfo.end()) return std::nullopt;
            return it->second;
        };
        e.authorize = [this](const std::string& right, const std::string& prompt,
                             ns::Error* error) -> std::optional<launchd::Authorization> {
            journal.add("authorize " + right + " " + prompt);
            bool granted;
            {
                std::lock_guard lock(mutex);
                granted = authorizationGranted;
            }
            if (!granted) {
                if (error) *error = ns::Error(launchd::kJobErrorDomain, launchd::kJobErrorAuthorizationFailure);
                return std::nullopt;
            }
            auto authorization = launchd::Authorization::withRight(right, prompt);
            EXPECT_TRUE(authorization) << "the test's places have no pkexec stand-in";
            return authorization;
        };
        e.bless = [this](const std::string& label, const std::string& bundle,
                         const std::optional<launchd::Authorization>& authorization, ns::Error* error) {
            journal.add("bless " + label + " " + bundle);
            ns::Error outcome;
            std::function<void()> after;
            {
                std::lock_guard lock(mutex);
                authorizationRights.push_back(authorization ? authorization->right() : std::string("(none)"));
                if (!blessOutcomes.empty()) {
                    outcome = blessOutcomes.front();
                    blessOutcomes.pop_front();
                }
                after = afterBless;
            }
            if (!outcome.empty()) {
                if (error) *error = outcome;
                return false;
            }
            if (after) after();
            return true;
        };
        e.remove = [this](const std::string& label, const std::optional<launchd::Authorization>& authorization,
                          ns::Error* error) {
            journal.add("remove " + label);
            std::lock_guard lock(mutex);
            authorizationRights.push_back(authorization ? authorization->right() : std::string("(none)"));
            if (!removeFailure.empty()) {
                if (error) *error = removeFailure;
                return false;
            }
            return true;
        };
        // Entered into the journal when the wait is over.
        e.sleep = [this](std::uint64_t microseconds) {
            bool await;
            {
                std::lock_guard lock(mutex);
                await = awaitRemoveSelf;
            }
            if (microseconds == 1'000'000 && await) {
                EXPECT_TRUE(journal.waitFor(std::string("msg ") + KTHelperRemoveSelfMessageType))
                    << "the outdated helper never got removeSelf_";
            }
            journal.add("sleep " + std::to_string(microseconds));
        };
        e.mainBundlePath = [bundlePath] { return bundlePath; };
        e.activate = [this] { journal.add("activate"); };
        return e;
    }
};

using velmora_test::writeFile;

inline void writePlist(const std::string& path, const ns::Dict& dict)
{
    const auto data = ns::dataFromPropertyList(dict, ns::PropertyListFormat::XML);
    ASSERT_TRUE(data.has_value());
    writeFile(path, std::string(data->view()));
}

// Runs the main run loop until the blocks already on the main queue have
// run (connections post their notifications there).
inline void drainMainQueue()
{
    bool reached = false;
    ns::mainQueue().async([&] { reached = true; });
    const auto end = std::chrono::steady_clock::now() + kPatience;
    auto loop = ns::RunLoop::main();
    while (!reached && std::chrono::steady_clock::now() < end) {
        loop->runOnce(std::chrono::milliseconds(20));
    }
}

// KTRunTrustedInstall on a thread of its own, so that a client that never
// finishes fails the test instead of hanging it.
inline std::optional<std::int64_t> runTrustedInstall(int uninstall, int moveToTrash)
{
    auto promise = std::make_shared<std::promise<std::int64_t>>();
    auto future = promise->get_future();
    std::thread([promise, uninstall, moveToTrash] { promise->set_value(KTRunTrustedInstall(uninstall, moveToTrash)); })
        .detach();
    if (future.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "KTRunTrustedInstall never returned";
        return std::nullopt;
    }
    return future.get();
}

struct ConnectOutcome {
    std::shared_ptr<KTSMJobClient> job;
    std::optional<ns::Error> error;
    bool onMainThread = false;
};

inline std::optional<ConnectOutcome> connectAndWait(const std::string& name = KTPrivilegedHelperLabel)
{
    auto promise = std::make_shared<std::promise<ConnectOutcome>>();
    auto future = promise->get_future();
    KTSMJobClient::connectToPrivilegedServiceNamed(
        name, KTSMJobClient::ConnectHandler([promise](std::shared_ptr<KTSMJobClient> job,
                                                      std::optional<ns::Error> error) {
            promise->set_value(ConnectOutcome{std::move(job), std::move(error), ns::isMainThread()});
        }));
    if (future.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the connecting handler never ran";
        return std::nullopt;
    }
    return future.get();
}

// Each test: a socket folder and a main bundle of its own, the fake system
// as the job client's environment, the text log captured at every level.
class HelperClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ipc::setSocketFolderOverride(folder_ + "/run"));
        std::filesystem::create_directories(folder_ + "/run");
        bundle_ = folder_ + "/My Velmora.app";
        writePlist(bundle_ + "/Contents/Info.plist",
                   ns::Dict{{"CFBundleIdentifier", "com.kestrunelabs.Velmora"}, {"CFBundleName", "Velmora"},
                            {"CFBundleExecutable", "Velmora"}});
        bundledHelper_ = bundle_ + "/Contents/Library/LaunchServices/" + KTPrivilegedHelperLabel;

        // Authorizations are real objects; a process that is not root gets
        // one only where pkexec exists, so the places name a stand-in.
        auto places = launchd::builtInJobPlaces(launchd::JobDomain::System);
        places.pkexec = "/bin/true";
        ASSERT_TRUE(launchd::setJobPlacesOverride(launchd::JobDomain::System, places));

        log_ = std::make_shared<LogCapture>();
        KT::log::set_logger(log_);
        KT::log::set_level(KT::log::level_debug);
        KTSMJobClient::setEnvironment(system_.environment(bundle_));
    }

    void TearDown() override
    {
        KTSMJobClient::resetEnvironment();
        drainMainQueue();
        KT::log::remove_logger();
        KT::log::set_level(KT::log::default_level);
        launchd::clearJobPlacesOverride(launchd::JobDomain::System);
        ipc::setSocketFolderOverride(std::nullopt);
    }

    // An installed job whose program is installedProgram_ with version, and
    // the bundle's copy with bundledVersion (nullopt: no such key).
    void installJob(const std::optional<std::string>& installedVersion, const std::optional<std::string>& bundledVersion)
    {
        std::lock_guard lock(system_.mutex);
        system_.job = ns::Dict{{"Label", KTPrivilegedHelperLabel},
                               {"ProgramArguments", ns::Array{installedProgram_}}};
        ns::Dict installed{{"CFBundleIdentifier", KTPrivilegedHelperLabel}};
        if (installedVersion) installed.set("CFBundleVersion", *installedVersion);
        system_.programInfo[installedProgram_] = installed;
        ns::Dict bundled{{"CFBundleIdentifier", KTPrivilegedHelperLabel}};
        if (bundledVersion) bundled.set("CFBundleVersion", *bundledVersion);
        system_.programInfo[bundledHelper_] = bundled;
    }

    std::string bundleURL() const
    {
        // Written out by hand: the space is the one character here that a
        // URL must escape.
        return "file://" + folder_ + "/My%20Velmora.app/";
    }

    velmora_test::ScratchDir scratch_{"velmora-client"};
    std::string folder_ = scratch_.path();
    std::string bundle_;
    std::string bundledHelper_;
    const std::string installedProgram_ = "/usr/local/libexec/velmora/com.kestrunelabs.Velmora.vurid";
    FakeSystem system_;
    std::shared_ptr<LogCapture> log_;
};

} // namespace helperclienttest
