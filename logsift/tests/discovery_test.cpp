// Which logs a folder argument stands for.
#include "logsift/lib/discovery.h"

#include "cli_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using logcli_test::set_age;
using logcli_test::temp_folder;
namespace fs = std::filesystem;

void touch(const fs::path& p, long age_seconds) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    set_age(p, age_seconds);
}

// top/: a.tlg (older), b.tlg (newer), rejects-b.tlg, notes.txt
// top/sub/: c.zip, rejects-c.zip.tlg is not a sidecar name of c.zip
// top/only-rejects/: rejects-x.tlg; its deeper/: d.tlg
// top/.hidden/: h.tlg
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        top = dir.path() / "top";
        touch(top / "a.tlg", 3000);
        touch(top / "b.tlg", 2000);
        touch(top / "rejects-b.tlg", 2000);
        touch(top / "rejects-a.tlg.zip", 3000);
        touch(top / "notes.txt", 10);
        touch(top / "sub" / "c.zip", 500);
        touch(top / "only-rejects" / "rejects-x.tlg", 100);
        touch(top / "only-rejects" / "deeper" / "d.tlg", 100);
        touch(top / ".hidden" / "h.tlg", 100);
    }

    std::vector<std::string> run(std::vector<std::string> args, bool no_recurse, bool no_rejects,
                                 std::int64_t offset) {
        std::ostringstream err;
        auto out = KT::trace::discover_inputs(args, no_recurse, no_rejects, offset, err);
        EXPECT_EQ(err.str(), "");
        return out;
    }

    std::string p(const std::string& rel) const { return (top / rel).string(); }

    temp_folder dir;
    fs::path top;
};

TEST_F(Discovery, NewestLogOfEachFolderWithItsSidecar) {
    const auto found = run({top.string()}, false, false, 0);
    // The order of sibling folders is the listing's; compare as a set and
    // check that each folder's files stay together and in order.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0], p("b.tlg"));
    EXPECT_EQ(found[1], p("rejects-b.tlg"));
    std::vector<std::string> rest(found.begin() + 2, found.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{p("only-rejects/deeper/d.tlg"), p("sub/c.zip")}));
}

TEST_F(Discovery, OptionsChooseOtherFiles) {
    struct row {
        const char* what;
        bool no_recurse, no_rejects;
        std::int64_t offset;
        std::vector<std::string> expected;
    };
    const row rows[] = {
        {"flat", true, false, 0, {"b.tlg", "rejects-b.tlg"}},
        {"no rejects", true, true, 0, {"b.tlg"}},
        // The one before the newest; its sidecar is the zipped one.
        {"mtime -1", true, false, -1, {"a.tlg", "rejects-a.tlg.zip"}},
        {"mtime past the oldest", true, false, -5, {"a.tlg", "rejects-a.tlg.zip"}},
        {"mtime -1 without rejects", true, true, -1, {"a.tlg"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> expected;
        for (const std::string& e : r.expected)
            expected.push_back(p(e));
        EXPECT_EQ(run({top.string()}, r.no_recurse, r.no_rejects, r.offset), expected);
    }
}

TEST_F(Discovery, FilesAndMissingPathsStayAsGiven) {
    const std::string missing = (dir.path() / "nothing-here.tlg").string();
    const std::string text = p("notes.txt");
    EXPECT_EQ(run({missing, text, p("sub")}, false, false, 0),
              (std::vector<std::string>{missing, text, p("sub/c.zip")}));
}

TEST_F(Discovery, RejectsOnlyFolderStillSearchesBelow) {
    EXPECT_EQ(run({p("only-rejects")}, false, false, 0), (std::vector<std::string>{p("only-rejects/deeper/d.tlg")}));
    EXPECT_EQ(run({p("only-rejects")}, true, false, 0), (std::vector<std::string>{}));
}

TEST_F(Discovery, AFolderNameThatIsNotUtf8IsReportedAndSkipped) {
    const std::string bad = (dir.path() / "bad\xff").string();
    ASSERT_TRUE(fs::create_directory(bad));
    std::ofstream(bad + "/x.tlg") << "x";
    std::ostringstream err;
    const auto found = KT::trace::discover_inputs({bad, p("b.tlg")}, false, false, 0, err);
    EXPECT_EQ(found, (std::vector<std::string>{p("b.tlg")}));
    EXPECT_EQ(err.str().rfind("Input exception: ", 0), 0u) << err.str();
    EXPECT_NE(err.str().find(" Ignoring " + bad + "\n"), std::string::npos) << err.str();
}

TEST(RejectsNames, SidecarsAndZippedSidecars) {
    EXPECT_TRUE(KT::trace::is_rejects_log_name("rejects-a.tlg"));
    EXPECT_TRUE(KT::trace::is_rejects_log_name("rejects-a.tlg.zip"));
    EXPECT_FALSE(KT::trace::is_rejects_log_name("rejects-a.zip"));
    EXPECT_FALSE(KT::trace::is_rejects_log_name("a.tlg"));
    EXPECT_FALSE(KT::trace::is_rejects_log_name("xrejects-a.tlg"));
}

TEST(MtimeOffset, ValuesAndFailures) {
    EXPECT_EQ(KT::trace::parse_mtime_offset("0"), 0);
    EXPECT_EQ(KT::trace::parse_mtime_offset("-3"), -3);
    EXPECT_EQ(KT::trace::parse_mtime_offset("  -2xyz"), -2);
    try {
        KT::trace::parse_mtime_offset("1");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "mtime offset must be <= 0");
    }
    EXPECT_THROW(KT::trace::parse_mtime_offset("abc"), std::invalid_argument);
    EXPECT_THROW(KT::trace::parse_mtime_offset("-99999999999999999999999"), std::out_of_range);
}

}  // namespace
