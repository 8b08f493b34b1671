// The entry of a program without a user interface: the arguments it stores,
// the object it makes and the answer it gives.
#include "appframework/application.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Runs KTApplicationMain inside the test process with an application class whose main records what
// it receives and returns a fixed number. The results are kept in static members, so the test can
// read them without holding the object. Since the shared application and the stored arguments are
// global to the process, the fixture saves the former and sets the latter to a known value before
// each test.
class EntryApp : public KTApplication {
public:
    EntryApp() = default;
    static inline int made = 0;
    static inline int seenArgc = -1;
    static inline char** seenArgv = nullptr;
    int main(int argc, char** argv) override
    {
        seenArgc = argc;
        seenArgv = argv;
        return 42;
    }
};

class ApplicationEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        sharedBefore_ = KTApplication::sharedApplication();
        // A marker value: a call that must not store its arguments is recognised by finding
        // "before" still there.
        KTApplication::setArguments({"before"});
        EntryApp::made = 0;
    }
    void TearDown() override { KTApplication::setSharedApplication(sharedBefore_); }
    std::shared_ptr<KTApplication> sharedBefore_;
};

TEST_F(ApplicationEntry, MakesTheObjectStoresTheArgumentsAndAnswersItsMain)
{
    std::vector<std::string> given = {"velmorad", "-s", std::string("\xff\x80", 2), ""};
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    // The terminating zero may reallocate a buffer, so the pointers are collected in a second
    // loop, after all buffers are final.
    for (const auto& g : given) storage.emplace_back(g.begin(), g.end()), storage.back().push_back('\0');
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    const int answer = KTApplicationMain(
        [] {
            // The factory does the counting, not the constructor, so the test proves that it is
            // called exactly once.
            ++EntryApp::made;
            return std::shared_ptr<KTApplication>(KTApplication::create<EntryApp>());
        },
        int(given.size()), argv.data());
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(EntryApp::made, 1);
    EXPECT_EQ(EntryApp::seenArgc, int(given.size()));
    EXPECT_EQ(EntryApp::seenArgv, argv.data());
    EXPECT_EQ(KTApplication::arguments(), given) << "bytes as given, not UTF-8 checked";
    EXPECT_NE(dynamic_cast<EntryApp*>(KTApplication::sharedApplication().get()), nullptr);
}

TEST_F(ApplicationEntry, WithoutAClassItAnswersEinvalAndStoresNothing)
{
    char a0[] = "velmorad";
    char* argv[] = {a0, nullptr};
    EXPECT_EQ(KTApplicationMain(nullptr, 1, argv), EINVAL);
    EXPECT_EQ(KTApplication::arguments(), std::vector<std::string>{"before"});
    // A factory that returns no object is refused like a missing one, and the shared application
    // stays the one saved in SetUp.
    EXPECT_EQ(KTApplicationMain([] { return std::shared_ptr<KTApplication>(); }, 1, argv), EINVAL);
    EXPECT_EQ(KTApplication::sharedApplication(), sharedBefore_);
}

} // namespace
