// The rules the production build keeps whatever it is told: the server of
// this test program is the production code (the library without the test
// switch), serving a signed, root-owned bundle in this process.
#include <gtest/gtest.h>

#include "helper/sm_job_server.h"
#include "helper/tests/helper_test_support.h"
#include "platform/launchd/job_places.h"

namespace {

using namespace vurid_test;

// Stands in for the helper's process end: exitProcess only counts, because the server runs inside
// the test program and a real exit would end the tests with it. The constructor is protected, so
// KTApplication is a friend to let create build the object.
class ProductionServer : public KTSMJobServer {
public:
    std::atomic<int> exits{0};

protected:
    friend class KTApplication;
    explicit ProductionServer(KTSMJobServerSettings settings) : KTSMJobServer(std::move(settings)) {}
    void exitProcess(int) override { ++exits; }
};

TEST(ProductionRules, InstallRootsAreRefusedEvenWhenTheSettingsAskForThem)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the helper acts only for a root-owned bundle";
    }
    Scratch scratch;
    const auto bundle = makeSignedBundle(scratch / "opt");
    const std::string installRoot = scratch / "root";
    std::filesystem::create_directories(installRoot);
    const std::string socketFolder = scratch / "sock";
    // The folder overrides hold for the whole process and are in place before the server is
    // created, so its socket and job files stay in the scratch folder.
    ASSERT_TRUE(ipc::setSocketFolderOverride(socketFolder));
    launchd::JobPlaces places;
    places.unitFolder = scratch / "units";
    for (auto domain : {launchd::JobDomain::System, launchd::JobDomain::User}) {
        ASSERT_TRUE(launchd::setJobPlacesOverride(domain, places));
    }
    // A time-out of 0 is below two seconds, which turns the idle exit off. The count of exits
    // checked at the end therefore has to stay 0.
    writeFile(places.unitFolder + "/" + kService + ".service", "[Service]\nX-Velmora-TimeOut=0\n");

    KTSMJobServerSettings settings = KTSMJobServer::builtInSettings(kService);
    settings.installedBundlePath = bundle.path;
    settings.peerPolicy.allowedExecutables = {selfExecutable()};
    settings.acceptsInstallRoot = true; // what a test build would do
    auto server = KTApplication::create<ProductionServer>(settings);
    // No run loop is started here, so the two launch steps are made by hand, in this order, before
    // a client can connect.
    ns::NotificationCenter::defaultCenter().post(NSApplicationWillFinishLaunchingNotification);
    server->applicationDidFinishLaunching();

    {
        Client client(socketFolder);
        for (const char* type : {"KTinstall", "KTuninstall"}) {
            auto message = bundleMessage(type, bundle.path);
            message->setObject(ns::Value(KTFileURLString(installRoot, true)), "KTroot");
            const auto reply = client.request(message);
            ASSERT_TRUE(reply) << type;
            ASSERT_TRUE(reply->error().has_value()) << type;
            EXPECT_EQ(reply->error()->code(), EPERM) << type;
            EXPECT_EQ(reply->error()->localizedFailureReason(), "install roots are not accepted") << type;
        }
    }
    // The error code alone would not show that nothing was written first, so the requested root
    // must also still be empty.
    EXPECT_TRUE(listTree(installRoot).empty());
    EXPECT_EQ(server->exits.load(), 0);

    // The server goes before the overrides are cleared, so it does not outlive the scratch places
    // it was started with.
    KTApplication::setSharedApplication(nullptr);
    server.reset();
    for (auto domain : {launchd::JobDomain::System, launchd::JobDomain::User}) {
        launchd::clearJobPlacesOverride(domain);
    }
    ipc::setSocketFolderOverride(std::nullopt);
}

} // namespace
