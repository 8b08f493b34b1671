/*
 * Checks how the saved state is read, written and removed, using real files and, for some results,
 * the python3 and ls commands. readStateFile turns a file into a key_value_store,
 * saveIterationState puts the iterator text into the store and writes it out, and writeStateFile
 * writes a changed store or removes the file of an emptied one. The last test forks a writer and
 * kills it at varying moments to show that readers meet whole documents.
 */
#include "clone/backup/iteration/state_file.h"

#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace {

using KT::backup::key_value_store;
using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

TEST(StateFile, ReadsWhatTheFileHolds)
{
    ScratchDir dir("statefile-read");
    writeFile(dir / "empty", "");
    writeFile(dir / "state", R"({"iterator":"{\"evid\":7,\"uuid\":\"U\"}","other":1})");
    writeFile(dir / "number", R"({"iterator":42})");
    writeFile(dir / "array", "[1,2]");
    writeFile(dir / "broken", R"({"iterator":"x")");
    writeFile(dir / "comment", "/* c */ {}");
    // The number exceeds the range of a double, for which nlohmann throws out_of_range and not
    // parse_error. The check below therefore names their common base class.
    writeFile(dir / "huge-number", R"({"iterator":"x","n":7e777})");
    // The folder, and the link made next, must give a null store. The link points at a readable
    // state file, so null shows that links are not followed.
    fs::create_directories(dir / "folder");
    ::symlink((dir / "state").c_str(), (dir / "link").c_str());

    const struct {
        const char* name;
        // Absent and unusable differ: a missing or empty file is an empty store, something other
        // than a regular file is null, and text that does not parse throws.
        enum { store, none, parse_error } outcome;
        const char* iterator;  // get("iterator") for a store
    } cases[] = {
        {"missing", decltype(cases[0].outcome)::store, ""},
        {"empty", decltype(cases[0].outcome)::store, ""},
        {"state", decltype(cases[0].outcome)::store, "{\"evid\":7,\"uuid\":\"U\"}"},
        {"array", decltype(cases[0].outcome)::store, ""},
        {"folder", decltype(cases[0].outcome)::none, ""},
        {"link", decltype(cases[0].outcome)::none, ""},
        {"broken", decltype(cases[0].outcome)::parse_error, ""},
        {"comment", decltype(cases[0].outcome)::parse_error, ""},
        {"huge-number", decltype(cases[0].outcome)::parse_error, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kestrune::filesystem::v1::path p(dir / c.name);
        if (c.outcome == decltype(c.outcome)::parse_error) {
            EXPECT_THROW(KT::backup::readStateFile(p), nlohmann::json::exception);
            continue;
        }
        auto kvs = KT::backup::readStateFile(p);
        ASSERT_EQ(static_cast<bool>(kvs), c.outcome == decltype(c.outcome)::store);
        if (kvs) {
            EXPECT_EQ(kvs->get("iterator"), c.iterator);
        }
    }
    // Reading accepts a member of the wrong type; the error comes only when get() asks for it as a
    // string.
    auto number = KT::backup::readStateFile(kestrune::filesystem::v1::path(dir / "number"));
    try {
        (void)number->get("iterator");
        ADD_FAILURE() << "no type error";
    } catch (const nlohmann::json::type_error& e) {
        // 302 is nlohmann's id for a value of another type than the one requested.
        EXPECT_EQ(e.id, 302);
    }
    // An array is legal JSON, so it loads and get() finds nothing in it, but set() cannot add a
    // member to it.
    auto array = KT::backup::readStateFile(kestrune::filesystem::v1::path(dir / "array"));
    try {
        array->set("iterator", "x");
        ADD_FAILURE() << "no type error";
    } catch (const nlohmann::json::type_error& e) {
        // 305 is nlohmann's id for using a string key on a value that is not an object.
        EXPECT_EQ(e.id, 305);
    }
    // The failed set() must leave the document as it was.
    EXPECT_EQ(array->text(), "[1,2]");
}

TEST(StateFile, SavingKeepsOtherMembersAndWritesCompactJson)
{
    ScratchDir dir("statefile-save");
    const kestrune::filesystem::v1::path p(dir / "state");
    // Spacing and member order differ from the expected output on purpose: the result is compact,
    // and "iterator" comes before "other" because nlohmann's default object keeps its keys sorted.
    writeFile(dir / "state", R"({"other": {"kept": [1, 2]}, "iterator": "old"})");
    auto kvs = KT::backup::readStateFile(p);
    KT::backup::saveIterationState(kvs, R"({"evid":9,"uuid":"ü"})", p);
    EXPECT_EQ(readFile(dir / "state"), R"({"iterator":"{\"evid\":9,\"uuid\":\"ü\"}","other":{"kept":[1,2]}})");
    // The oracle reads it as the same document.
    EXPECT_EQ(command_output("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[\"iterator\"])' '" +
                             dir / "state" + "'"),
              "{\"evid\":9,\"uuid\":\"ü\"}\n");
    // An empty state is ignored; a null store saves nothing.
    KT::backup::saveIterationState(kvs, "", p);
    KT::backup::saveIterationState(nullptr, "x", kestrune::filesystem::v1::path(dir / "never"));
    EXPECT_FALSE(fs::exists(dir / "never"));
    // Nothing left beside the file.
    EXPECT_EQ(command_output("ls -A '" + dir.path() + "'"), "state\n");
}

TEST(StateFile, AnEmptiedStoreRemovesTheFileAndAnUnchangedOneWritesNothing)
{
    ScratchDir dir("statefile-clear");
    const kestrune::filesystem::v1::path p(dir / "state");
    // A store parsed from empty text counts as unchanged, so the first write must not even create
    // the file.
    auto kvs = key_value_store::parse("");
    KT::backup::writeStateFile(kvs, p);  // not changed: nothing written
    EXPECT_FALSE(fs::exists(dir / "state"));
    KT::backup::saveIterationState(kvs, "s", p);
    EXPECT_TRUE(fs::exists(dir / "state"));
    // Clearing counts as a change, and a changed store with no members means removing the file,
    // not writing an empty document.
    kvs->clear();
    KT::backup::writeStateFile(kvs, p);
    EXPECT_FALSE(fs::exists(dir / "state"));
    kvs->clear();
    KT::backup::writeStateFile(kvs, p);  // already gone: no error
    EXPECT_FALSE(fs::exists(dir / "state"));
}

// The file is replaced whole: a writer killed at any moment leaves either
// the old document or the new one, never a part.
TEST(StateFile, AWriterKilledAtAnyMomentLeavesAWholeFile)
{
    ScratchDir dir("statefile-kill");
    const std::string path = dir / "state";
    // Large enough to make a write take time, so that kills can land inside one, and a known tail
    // by which a cut value shows.
    const std::string big(200000, 'x');
    // The wait before the kill grows from 2000 microseconds in round 0 to 45500 in round 29,
    // spreading the kills over different stages of writing.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The loop has no exit, so the child stays out of the parent's checks until SIGKILL ends
        // it. The counter makes each state differ from the one before.
        if (child == 0) {
            auto kvs = key_value_store::parse("");
            for (int i = 0;; ++i)
                KT::backup::saveIterationState(kvs, std::to_string(i) + big, kestrune::filesystem::v1::path(path));
        }
        ::usleep(2000 + 1500 * round);
        ::kill(child, SIGKILL);
        // Reaping the child first guarantees that no write is still going on when the file is
        // read.
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!fs::exists(path)) continue;  // killed before the first rename
        auto kvs = KT::backup::readStateFile(kestrune::filesystem::v1::path(path));
        ASSERT_TRUE(kvs);
        const std::string value = kvs->get("iterator");
        // At least one digit precedes the tail, so the value must be strictly longer; this also
        // keeps the subtraction below from wrapping. With counter 12 the size is 200002 and the
        // tail starts at 2.
        ASSERT_GT(value.size(), big.size());
        EXPECT_EQ(value.substr(value.size() - big.size()), big);
    }
    // At most the one temporary file of a killed write is left.
    EXPECT_LE(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
