// The updater of a bundle that installed itself, against a loopback HTTPS
// server whose certificate the sessions trust for the test: the feed is
// read, the delegate's item offered, and an archive is installed only when
// its digest, its Ed25519 signature and its bundle's code signature all
// hold; nothing is fetched before the user allowed automatic checks.
#include "appframework/software_updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "appframework/download_manager.h"
#include "base/string_extensions.h"
#include "platform/crypto/digest.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/url_session.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

namespace {

using velmora_test::LoopbackHttpServer;
using velmora_test::ScratchDir;

// Checks the feed parser on fixed text, then drives whole update checks against a server on this
// machine. publish signs a bundle, packs it and stores archive and feed in release, from where the
// server's handler answers; makeUpdater builds an updater whose callbacks write into the fixture's
// lists; settle turns the main run loop until the check is over. The tests then compare those
// lists, the delegate's calls and the server's request list. SetUp has to come before publish,
// which needs the key and the server's address, and publish before a check, or the server would
// hand out empty bodies.
TEST(Appcast, ItemsWithTheirEnclosuresInFeedOrder)
{
    const auto appcast = KTAppcast::parse(R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:kt="https://kestrunelabs.com/xml/update">
 <channel>
  <title>Velmora</title>
  <item>
   <title>Velmora 1.2</title>
   <pubDate>Tue, 05 Mar 2024 10:00:00 +0000</pubDate>
   <kt:minimumSystemVersion>12</kt:minimumSystemVersion>
   <kt:releaseNotesLink>https://example.org/notes.html</kt:releaseNotesLink>
   <enclosure url="https://example.org/Velmora-1.2.tar.gz" length="1234" type="application/gzip"
     kt:version="1200.00.01" kt:shortVersionString="1.2" kt:sha256="ABCDEF" kt:edSignature="c2ln"/>
  </item>
  <item><title>no archive</title></item>
  <item>
   <title>Velmora 1.1</title>
   <enclosure url="https://example.org/Velmora-1.1.tar.gz" kt:version="1100"/>
  </item>
 </channel>
</rss>)");
    ASSERT_TRUE(appcast);
    // Three items go in and two come out: the one without an enclosure is left out, and the others
    // keep their order.
    ASSERT_EQ(appcast->items.size(), 2u);
    const auto& first = appcast->items[0];
    EXPECT_EQ(first.title, "Velmora 1.2");
    EXPECT_EQ(first.dateString, "Tue, 05 Mar 2024 10:00:00 +0000");
    EXPECT_EQ(first.minimumSystemVersion, "12");
    EXPECT_EQ(first.releaseNotesURL, "https://example.org/notes.html");
    EXPECT_EQ(first.fileURL, "https://example.org/Velmora-1.2.tar.gz");
    EXPECT_EQ(first.contentLength, 1234);
    EXPECT_EQ(first.versionString, "1200.00.01");
    EXPECT_EQ(first.displayVersionString, "1.2");
    // The digest comes back in lower case, while the signature keeps its case: Base64 is
    // case-sensitive, so folding it would change the bytes it stands for.
    EXPECT_EQ(first.sha256, "abcdef");
    EXPECT_EQ(first.edSignature, "c2ln");
    // This enclosure has no kt:shortVersionString, so the version to display falls back to
    // kt:version.
    EXPECT_EQ(appcast->items[1].displayVersionString, "1100");
    EXPECT_TRUE(appcast->items[1].dateString.empty());

    // Empty text, XML cut short, well-formed XML of another kind and plain text each have to give
    // a false result, not an appcast with no items.
    for (const char* broken : {"", "<rss><channel>", "<html><body/></html>", "not xml at all"})
        EXPECT_FALSE(KTAppcast::parse(broken)) << broken;
}

// The feed and its archive as the test's server hands them out.
struct Release {
    std::string feed;
    std::string archive;
};

// Each test gets its own keys, server, scratch folder and defaults. The record lists belong to the
// fixture, not to an updater, so a test that makes several updaters finds the results of them all
// in the same lists.
class FeedUpdates : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        auto generated = security::PrivateKey::generate(&why);
        ASSERT_TRUE(generated) << why;
        // Set before makeBundle is called below, because that signs with key when no signer is
        // passed.
        key.emplace(*generated);
        auto other = security::PrivateKey::generate(&why);
        ASSERT_TRUE(other) << why;
        // A valid key that the updater is not given, so its signatures are well formed but come
        // from the wrong signer.
        otherKey.emplace(*other);
        // Sessions have to know this certificate file before the first request, or the TLS
        // handshake with the test's server would fail.
        ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate.caFile(dir.path())));
        server = std::make_unique<LoopbackHttpServer>(
            [this](const LoopbackHttpServer::Request& request, LoopbackHttpServer::Connection& connection) {
                // The handler and publish take the same mutex, so a reply cannot read release
                // while a new one is being stored.
                std::lock_guard lock(mutex);
                if (request.target == "/feed.rss") connection.reply(200, release.feed);
                else if (request.target == "/Velmora-2.0.tar.gz") connection.reply(200, release.archive);
                else connection.reply(404);
            },
            certificate);
        ::mkdir(dir.file("host").c_str(), 0755);
        // The host is version 1.0 and the feed offers 2.0, so the published release counts as
        // newer.
        host = makeBundle(dir.file("host"), "1.0");
    }

    // The setting is made through a free function and not tied to the fixture's life, so it is
    // taken back here; otherwise later tests would keep this test's certificate file.
    void TearDown() override { ns::setURLSessionAdditionalCAFile(""); }

    // A bundle folder with an Info.plist and a program, signed with key.
    std::string makeBundle(const std::string& folder, const std::string& version,
                           const security::PrivateKey* signer = nullptr)
    {
        const std::string bundle = folder + "/Velmora.app";
        std::filesystem::create_directories(bundle + "/Contents/MacOS");
        velmora_test::writeFile(bundle + "/Contents/Info.plist",
                                "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                "<key>CFBundleIdentifier</key><string>com.kestrunelabs.Velmora2</string>"
                                "<key>CFBundleVersion</key><string>" + version + "</string></dict></plist>\n");
        // The program's text carries the version, so a test can tell from the content alone which
        // bundle reached the install callback: "program 2.0" for a published one.
        velmora_test::writeFile(bundle + "/Contents/MacOS/Velmora", "program " + version + "\n", 0755);
        std::string why;
        // Signing comes last, once the files it covers are written. EXPECT is used because ASSERT
        // needs a function that returns void.
        EXPECT_TRUE(security::signBundle(bundle, signer ? *signer : *key, &why)) << why;
        return bundle;
    }

    // The archive of a new bundle, and the feed that offers it.
    enum class Fault { none, digest, signature, otherKeysSignature, changedAfterSigning, archiveSwapped };
    // Builds one release and puts the fault in at the step where it breaks just the intended
    // check. A change to the bundle goes in before packing, a wrong digest or signature replaces
    // the computed one, and the archive's own bytes change last, after both were computed.
    void publish(Fault fault)
    {
        // The counter gives staging-0, staging-1 and so on, so a test that publishes repeatedly
        // does not mix files of two releases.
        const std::string staging = dir.file("staging-" + std::to_string(published++));
        ::mkdir(staging.c_str(), 0755);
        const std::string bundle = makeBundle(staging, "2.0");
        // The change comes after signing but before packing. The digest and the Ed25519 signature
        // are then computed over the changed archive and hold, which leaves only the bundle's code
        // signature to catch it.
        if (fault == Fault::changedAfterSigning) velmora_test::writeFile(bundle + "/Contents/MacOS/Velmora", "changed\n", 0755);
        const std::string archive = staging + ".tar.gz";
        // With -C the archive's entries start at Velmora.app rather than at the scratch path. The
        // archive lies beside the staging folder, so it does not pack itself.
        ASSERT_EQ(std::system(("tar -czf " + velmora_test::shell_quote(archive) + " -C " +
                               velmora_test::shell_quote(staging) + " Velmora.app")
                                  .c_str()),
                  0);
        std::string bytes = velmora_test::readFile(archive);
        const auto digest = crypto::sha256(bytes.data(), bytes.size());
        const auto signer = fault == Fault::otherKeysSignature ? &*otherKey : &*key;
        auto signature = signer->sign(bytes.data(), bytes.size());
        ASSERT_TRUE(signature);
        std::string sha = crypto::to_hex(digest);
        std::string ed = NSData::base64EncodedString(ns::Data(signature->data(), signature->size()));
        // Replaces the first hex digit by one that surely differs: 0 becomes 1, anything else
        // becomes 0. The digest keeps its length and stays valid hex, so it can only fail by its
        // value.
        if (fault == Fault::digest) sha[0] = sha[0] == '0' ? '1' : '0';
        // An Ed25519 signature is 64 bytes long. Sixty-four x bytes in valid Base64 have the right
        // form, so the refusal has to come from the verification itself.
        if (fault == Fault::signature) ed = NSData::base64EncodedString(ns::Data(std::string(64, 'x')));
        // The same bytes with one changed: digest and signature both fail.
        if (fault == Fault::archiveSwapped) bytes[bytes.size() / 2] ^= 0x20;
        // Archive and feed are replaced under one lock, so a request cannot meet the feed of one
        // release and the archive of another.
        std::lock_guard lock(mutex);
        release.archive = bytes;
        release.feed = "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:kt=\"https://kestrunelabs.com/xml/update\">"
                       "<channel><item><title>Velmora 2.0</title>"
                       "<pubDate>Tue, 05 Mar 2024 10:00:00 +0000</pubDate><enclosure url=\"" +
                       server->url("/Velmora-2.0.tar.gz") + "\" kt:version=\"2.0\" kt:sha256=\"" + sha +
                       "\" kt:edSignature=\"" + ed + "\"/></item></channel></rss>";
    }

    // Notes the updater's calls as strings in the order they come, so that one comparison checks
    // both which calls were made and their sequence.
    class Delegate : public KTUpdaterDelegate {
    public:
        std::string feed;
        std::vector<std::string> calls;
        // Returns the field as it is at the time of the call, so a test may change feed after
        // makeUpdater and before the check.
        std::optional<std::string> feedURLStringForUpdater(KTUpdater&) override { return feed; }
        void didFindValidUpdate(KTUpdater&, const KTAppcastItem& item) override { calls.push_back("found " + item.versionString); }
        void updaterDidNotFindUpdate(KTUpdater&) override { calls.push_back("none"); }
        void willInstallUpdate(KTUpdater&, const KTAppcastItem&) override { calls.push_back("will install"); }
        void updaterWillRelaunchApplication(KTUpdater&) override { calls.push_back("will relaunch"); }
    };

    // Each call makes a new updater, download manager and delegate, but passes on the same
    // defaults, so answers stored by one updater are there for the next.
    std::shared_ptr<KTUpdater> makeUpdater(KTUpdater::Choice choice = KTUpdater::Choice::install)
    {
        KTUpdater::Environment environment;
        environment.hostBundlePath = host;
        environment.defaults = defaults;
        environment.key = key->publicKey();
        KTDownloadManager::Environment downloads;
        // Reports a connection regardless of the machine's network state; the loopback server is
        // reachable without one.
        downloads.connected = [] { return true; };
        downloadManager = KTDownloadManager::create(downloads);
        environment.downloads = downloadManager;
        environment.askPermission = [this] {
            ++asked;
            return answer;
        };
        // choice is captured by value because the parameter is gone by the time a check asks for
        // it.
        environment.offer = [this, choice](const KTAppcastItem& item) {
            offered.push_back(item.versionString);
            return choice;
        };
        environment.noUpdate = [this] { ++toldNoUpdate; };
        environment.failed = [this](const std::string& message) { failures.push_back(message); };
        // Stands in for the real installation: the host bundle stays untouched and true reports
        // success. The signature is verified once more here, so the test fails if the updater
        // hands over a bundle that does not hold.
        environment.install = [this](const std::string& checked, const std::string& hostBundle) {
            installed.push_back(velmora_test::readFile(checked + "/Contents/MacOS/Velmora"));
            EXPECT_EQ(hostBundle, host);
            EXPECT_TRUE(security::verifyCodeSignature(checked, key->publicKey()).ok());
            return true;
        };
        auto updater = KTUpdater::create(std::move(environment));
        delegate = std::make_shared<Delegate>();
        delegate->feed = server->url("/feed.rss");
        updater->setDelegate(delegate);
        return updater;
    }

    // False means the check was still running after 20 seconds. An updater that has nothing in
    // progress satisfies the condition at once, so this cannot show that nothing was started.
    bool settle(KTUpdater& updater)
    {
        return velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !updater.updateInProgress(); },
                                          std::chrono::seconds(20));
    }

    ScratchDir dir{"feed-updates"};
    velmora_test::TestCertificate certificate;
    std::unique_ptr<LoopbackHttpServer> server;
    std::optional<security::PrivateKey> key, otherKey;
    // Initialised from dir, so dir has to stay declared above it: members are initialised in the
    // order of their declaration.
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    std::shared_ptr<KTDownloadManager> downloadManager;
    std::shared_ptr<Delegate> delegate;
    std::string host;
    std::mutex mutex;
    Release release;
    int published = 0;
    bool answer = true;
    int asked = 0;
    int toldNoUpdate = 0;
    std::vector<std::string> offered, installed, failures;
};

TEST_F(FeedUpdates, ASignedReleaseIsOfferedCheckedAndInstalled)
{
    publish(Fault::none);
    auto updater = makeUpdater();
    updater->checkForUpdates();
    ASSERT_TRUE(settle(*updater));
    EXPECT_EQ(offered, std::vector<std::string>{"2.0"});
    EXPECT_EQ(installed, std::vector<std::string>{"program 2.0\n"});
    EXPECT_TRUE(failures.empty()) << failures.front();
    // The delegate hears of the update first, then of the installation and last of the relaunch; a
    // different order fails as well.
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"found 2.0", "will install", "will relaunch"}));
    EXPECT_TRUE(updater->lastUpdateCheckDate());
    EXPECT_EQ(asked, 0) << "a check the user asked for needs no further question";
}

TEST_F(FeedUpdates, AFaultyReleaseIsRefusedAndNothingInstalled)
{
    const Fault faults[] = {Fault::digest, Fault::signature, Fault::otherKeysSignature, Fault::changedAfterSigning,
                            Fault::archiveSwapped};
    // Each round has a new delegate and cleared offers and failures. installed is not cleared, so
    // the check after the loop covers all five faults.
    for (Fault fault : faults) {
        publish(fault);
        offered.clear();
        failures.clear();
        auto updater = makeUpdater();
        updater->checkForUpdates();
        ASSERT_TRUE(settle(*updater)) << int(fault);
        // The release is still offered once, because the faults lie in the archive and its checks,
        // which come after the user's choice to install. The refusal then shows as exactly one
        // failure message.
        EXPECT_EQ(offered.size(), 1u) << int(fault);
        EXPECT_EQ(failures.size(), 1u) << int(fault);
        EXPECT_TRUE(std::find(delegate->calls.begin(), delegate->calls.end(), "will install") == delegate->calls.end())
            << int(fault);
    }
    EXPECT_TRUE(installed.empty());
}

TEST_F(FeedUpdates, ASkippedOrPostponedReleaseIsNotDownloaded)
{
    publish(Fault::none);
    auto skipping = makeUpdater(KTUpdater::Choice::skip);
    skipping->checkForUpdates();
    ASSERT_TRUE(settle(*skipping));
    EXPECT_EQ(skipping->skippedVersion(), "2.0");
    auto later = makeUpdater(KTUpdater::Choice::later);
    later->checkForUpdates();
    ASSERT_TRUE(settle(*later));
    EXPECT_TRUE(installed.empty());
    // The server's own request list is the proof: it covers both updaters, and an archive request
    // from either would be in it.
    for (const auto& request : server->requests()) EXPECT_NE(request.target, "/Velmora-2.0.tar.gz");
}

TEST_F(FeedUpdates, BackgroundChecksWaitForTheUsersYes)
{
    publish(Fault::none);
    answer = false;
    auto updater = makeUpdater(KTUpdater::Choice::later);
    updater->checkForUpdatesInBackground();
    updater->checkForUpdatesInBackground();
    // settle would return at once when no check is running, so the loop is turned for a fixed time
    // to let an unwanted request arrive.
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(200));
    EXPECT_EQ(asked, 1) << "asked once; the no is kept";
    EXPECT_EQ(updater->automaticChecksAllowed(), false);
    EXPECT_TRUE(server->requests().empty()) << "nothing reached the server";

    // Removing the stored answer makes the question open again; the next background check asks a
    // second time and now gets a yes.
    defaults->removeObjectForKey(KTUpdater::kAutomaticChecksAnswerKey);
    answer = true;
    updater->checkForUpdatesInBackground();
    ASSERT_TRUE(settle(*updater));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(offered, std::vector<std::string>{"2.0"});
    // The choice is later, so the feed is the only thing fetched.
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].target, "/feed.rss");
}

TEST_F(FeedUpdates, WithoutAnHTTPSFeedNothingIsFetched)
{
    publish(Fault::none);
    // The second address is the working feed with its first five characters, https, replaced by
    // http. Only the scheme is wrong, so the refusal cannot come from a missing feed.
    for (std::string feed : {std::string(), server->url("/feed.rss").replace(0, 5, "http")}) {
        auto updater = makeUpdater();
        delegate->feed = feed;
        updater->checkForUpdates();
        // The refusal happens within the call itself, before a request is started, so there is
        // nothing to settle.
        EXPECT_FALSE(updater->updateInProgress());
    }
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(100));
    EXPECT_TRUE(server->requests().empty());
    // failures is not cleared between the rounds: one message for the empty address and one for
    // the http address.
    EXPECT_EQ(failures.size(), 2u);
}

} // namespace
