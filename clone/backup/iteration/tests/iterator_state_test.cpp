#include "clone/backup/iteration/iterator_state.h"

#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

using KT::backup::ChangeState;
using KT::backup::PackageState;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

// An iterator that only says whether its item is a removal.
class stub_iterator final : public KT::backup::IteratorBase {
public:
    bool isRemoval = false;
    KT::FS::Item current() const override { return {}; }
    bool equals(const IteratorBase&) const override { return false; }
    bool valid() const override { return false; }
    IteratorBase& advance() override { return *this; }
    bool incremental() const override { return true; }
    int depth() const override { return 0; }
    bool postVisit() const override { return false; }
    void disableRecursionPending() override {}
    std::string serialize() const override { return {}; }
    KT::backup::IteratorSerializedState serializedState() const override { return 0; }
    std::string serialize(const KT::backup::IteratorSerializedState&) const override { return {}; }
    bool rescanRequired() const override { return false; }
    bool removal() const override { return isRemoval; }
};

KT::FS::Item item(const std::string& p) { return KT::FS::Item::make(KT::FS::path(p)); }

TEST(PackageState, FollowsTheFullScanIntoAndOutOfAPackage)
{
    ScratchDir dir("pkgstate");
    writeFile(dir / "root/A.app/Contents/Info.plist", "p");
    writeFile(dir / "root/A.app/Contents/MacOS/tool", "t");
    writeFile(dir / "root/A.app/Top", "t");
    writeFile(dir / "root/z-after", "z");
    KT::backup::Iterator it(item(dir / "root"), nullptr);
    PackageState state;
    std::map<std::string, std::pair<bool, bool>> seen;  // first visit: inPackage, packageRoot
    std::map<std::string, bool> post;                  // second visit of folders: inPackage
    for (it.advance(); KT::FS::Item i = it.current(); it.advance()) {
        state.update(it, i);
        const std::string rel = std::string(i.path().c_str()).substr(dir.path().size() + 6);
        if (it.postVisit())
            post[rel] = state.inPackage();
        else
            seen[rel] = {state.inPackage(), state.packageRoot()};
    }
    const std::map<std::string, std::pair<bool, bool>> expected = {
        {"A.app", {false, false}},
        {"A.app/Contents", {true, true}},
        {"A.app/Top", {true, true}},
        {"A.app/Contents/Info.plist", {true, false}},
        {"A.app/Contents/MacOS", {true, false}},
        {"A.app/Contents/MacOS/tool", {true, false}},
        {"z-after", {false, false}},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(post.at("A.app"));
    EXPECT_FALSE(state.skip());
}

TEST(ChangeState, TellsPackagesRepeatsAndRemovals)
{
    ScratchDir dir("chgstate");
    writeFile(dir / "root/B.app/Contents/Resources/deep/file", "f");
    writeFile(dir / "root/B.app/Contents/Other", "o");
    writeFile(dir / "root/B.appendix/f", "not in a package");
    writeFile(dir / "root/plain/f", "f");
    ChangeState state(false);
    stub_iterator it;

    // A changed file deep inside a package met for the first time: the
    // package is found by walking up.
    state.update(it, item(dir / "root/B.app/Contents/Resources/deep/file"));
    EXPECT_TRUE(state.inPackage());
    EXPECT_FALSE(state.packageRoot());
    EXPECT_TRUE(state.packages.contains(dir / "root/B.app"));
    // Another item of the package: known by its path.
    state.update(it, item(dir / "root/B.app/Contents/Other"));
    EXPECT_TRUE(state.inPackage());
    // A name that only begins like the package's.
    state.update(it, item(dir / "root/B.appendix/f"));
    EXPECT_FALSE(state.inPackage());
    // The package itself: never both answers true.
    state.update(it, item(dir / "root/B.app"));
    EXPECT_TRUE(state.packageRoot());
    EXPECT_FALSE(state.inPackage());
    // The same file twice.
    state.update(it, item(dir / "root/plain/f"));
    EXPECT_FALSE(state.skip());
    state.update(it, item(dir / "root/plain/f"));
    EXPECT_TRUE(state.skip());
    // Removed, then made again within the walk: not removed after it.
    it.isRemoval = true;
    state.update(it, item(dir / "root/plain/again"));
    EXPECT_TRUE(state.skip());
    state.update(it, item(dir / "root/plain/gone"));
    it.isRemoval = false;
    state.update(it, item(dir / "root/plain/again"));
    EXPECT_FALSE(state.skip());
    EXPECT_EQ(state.removedPaths(), std::vector<std::string>{dir / "root/plain/gone"});
    // A folder met, then removed, is not finished.
    state.update(it, item(dir / "root/plain"));
    EXPECT_EQ(state.foldersToFinish(), (std::vector<std::string>{dir / "root/B.app", dir / "root/plain"}));
    it.isRemoval = true;
    state.update(it, item(dir / "root/plain"));
    EXPECT_EQ(state.foldersToFinish(), std::vector<std::string>{dir / "root/B.app"});
}

TEST(ChangeState, FollowsTheVolumesCaseRule)
{
    for (bool ci : {true, false}) {
        SCOPED_TRACE(ci);
        ScratchDir dir("chgstate-case");
        ChangeState state(ci);
        stub_iterator it;
        it.isRemoval = true;
        state.update(it, item(dir / "A/File"));
        state.update(it, item(dir / "a/file"));
        EXPECT_EQ(state.removed.size(), ci ? 1u : 2u);
        it.isRemoval = false;
        state.update(it, item(dir / "A/File"));
        state.update(it, item(dir / "a/file"));
        EXPECT_EQ(state.skip(), ci);
        EXPECT_EQ(state.removed.size(), 0u);
        // Canonically equivalent forms are one path either way.
        state.update(it, item(dir / "caf\xC3\xA9"));
        state.update(it, item(dir / "cafe\xCC\x81"));
        EXPECT_TRUE(state.skip());
    }
}

// A root in an ordinary Linux folder keeps names that differ only in case
// apart: "A/File" and "a/file" are two items of the walk.
TEST(ChangeState, ARootInAnOrdinaryFolderIsCaseSensitive)
{
    ScratchDir dir("chgstate-root");
    writeFile(dir / "A/File", "1");
    writeFile(dir / "a/file", "2");
    ChangeState state = ChangeState::forRoot(item(dir.path()));
    EXPECT_FALSE(state.caseInsensitive);
    stub_iterator it;
    state.update(it, item(dir / "A/File"));
    state.update(it, item(dir / "a/file"));
    EXPECT_FALSE(state.skip());
}

}  // namespace
