// The copy-set manager over a scratch folder: the folder's safety checks,
// what is read from it, sets added and read back (by the set reader, by
// Python's YAML reader and by a restarted process), removal only after the
// user's confirmation, the lookups, and the reload on mounts.
#include "app/copysets/backup_set_change_manager.h"

#include "app/copysets/copy_set_support.h"
#include "app/copysets/tests/support/set_lines.h"
#include "appframework/notification_center.h"
#include "backupconfig/backup_config.h"
#include "backupconfig/store.h"
#include "base/filesystem.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/run_as_user.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace fs = kestrune::filesystem::v1;
using VL::BackupSetChangeManager;
using SetHandle = BackupSetChangeManager::SetHandle;

namespace {

// The IDs also serve as file names: a set added through the fixture lands in its ID plus ".yml".
constexpr char kIdA[] = "0a1b2c3d-1111-2222-3333-444455556666";
constexpr char kIdB[] = "99887766-5544-3322-1100-ffeeddccbbaa";

// An empty voluuid means the source is known by its path alone, which keeps the set reader from
// looking for a real volume.
struct SourceSpec {
    std::string path;
    std::string voluuid;
};

// Builds a set in memory and writes nothing. Each call returns a new object, and the manager tells
// sets apart by object, so two calls with the same ID give one set it may hold and one it does not
// know.
SetHandle makeSet(const std::string& id, const std::vector<SourceSpec>& sources, const std::vector<std::string>& stores)
{
    VL::copysets_detail::registerNullStore();
    auto set = std::make_shared<KT::BackupSet>(kestrune::u8string(id), KT::BackupOptions::current());
    for (const auto& s : sources) {
        KT::backup::Source source;
        source.path = kestrune::u8string(s.path);
        source.voluuid = s.voluuid;
        set->addSource(std::move(source));
    }
    for (const auto& where : stores)
        set->addTarget(std::make_shared<KT::BackupStore>(KT::BackupLocation(kestrune::u8string(where)), nullptr));
    return set;
}

// Error codes are equal when both value and category match, so a manager code from another
// category would fail these comparisons even with the right number.
std::error_code code(int value) { return {value, std::system_category()}; }

// Returns the permission bits in octal with the newline that stat prints, which is why the
// expected texts read "700\n". The path stands in single quotes and must not contain one.
std::string modeOf(const std::string& path)
{
    return velmora_test::command_output("stat -c %a '" + path + "'");
}

// Gives each test its own scratch folder, with the copy-set folder and the data folder side by
// side in it. The members are initialised in the order written, so dir has to stay before the two
// paths built from it.
class CopySetManager : public ::testing::Test {
protected:
    velmora_test::ScratchDir dir{"copysets", {.resolveLinks = true}};
    // The same place below dir that the process-wide manager uses below XDG_DATA_HOME, so pointing
    // that variable at dir.path() leads it, or a new process, to this folder.
    std::string folder = dir.file("Velmora/CopySets");
    std::string data = dir.file("data");  // source and target folders live here

    // Makes the data folders but not the copy-set folder, whose creation and permissions are the
    // manager's work.
    void SetUp() override
    {
        std::filesystem::create_directories(data + "/src");
        std::filesystem::create_directories(data + "/dst");
    }
    std::unique_ptr<BackupSetChangeManager> manager() { return BackupSetChangeManager::make(fs::path(folder)); }
    // Adds the set in its own file of the folder; its file.
    static fs::path add(BackupSetChangeManager& m, const SetHandle& set)
    {
        // Starts as an error so that the check below also shows that addSet clears the code on
        // success.
        std::error_code ec = code(-1);
        const fs::path file = m.pathForSet(*set);
        m.addSet(set, file, ec);
        EXPECT_FALSE(ec) << set->id.str() << ": " << ec.message();
        return file;
    }
    // The usual set of these tests: data/src to data/dst, without a volume UUID.
    SetHandle plainSet(const std::string& id)
    {
        return makeSet(id, {{data + "/src", ""}}, {data + "/dst"});
    }
    // A set file written by hand into the folder.
    std::string handMade(const std::string& name, const std::string& yaml)
    {
        // The manager is bypassed: one that already exists does not know the file until it
        // reloads. The mode 0600 matches that of the files it writes itself.
        const std::string file = folder + "/" + name;
        velmora_test::writeFile(file, yaml, 0600);
        return file;
    }
    // The long notation with source and store lists; the two-set files in the tests below use the
    // short from and to notation, so both are read.
    std::string oneSetYaml(const std::string& id)
    {
        return "sets:\n  - uuid: " + id + "\n    source:\n      - path: '" + data + "/src'\n    store:\n      - where: '" +
               data + "/dst'\n";
    }
};

TEST_F(CopySetManager, FolderIsMadePrivateAndRefusedWhenOthersCouldTamperWithIt)
{
    // Made fresh: the folder and its missing parents, 0700.
    VL::VLPrepareCopySetFolder(fs::path(folder));
    EXPECT_EQ(modeOf(folder), "700\n");
    EXPECT_EQ(modeOf(dir.file("Velmora")), "700\n");

    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        int error;  // 0: accepted
    };
    const std::string real = dir.file("real");
    std::filesystem::create_directory(real);
    // The mode given to mkdir is cut down by the umask, so chmod sets the exact bits the case is
    // about. In the link case the refusal is for the link itself, as ELOOP tells.
    const Case cases[] = {
        {"readable by others", [](const std::string& p) { ::mkdir(p.c_str(), 0755), ::chmod(p.c_str(), 0755); }, 0},
        {"writable by everyone", [](const std::string& p) { ::mkdir(p.c_str(), 0), ::chmod(p.c_str(), 0777); }, EPERM},
        {"writable by the group", [](const std::string& p) { ::mkdir(p.c_str(), 0), ::chmod(p.c_str(), 0770); }, EPERM},
        {"a link to a private folder", [&](const std::string& p) { (void)::symlink(real.c_str(), p.c_str()); }, ELOOP},
        {"a file", [](const std::string& p) { velmora_test::writeFile(p, "x", 0600); }, EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string place = dir.file(std::string("case-") + c.name);
        c.make(place);
        // Stays 0 when nothing is thrown, so the one comparison after the try covers accepted and
        // refused places alike.
        int got = 0;
        try {
            VL::VLPrepareCopySetFolder(fs::path(place));
        } catch (const fs::filesystem_error& e) {
            got = e.code().value();
            EXPECT_EQ(e.path1(), fs::path(place));
        }
        EXPECT_EQ(got, c.error);
    }
    // Every operation of the manager stands on the folder: none is made
    // over one that is refused.
    const std::string linked = dir.file("linked");
    ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
    EXPECT_THROW(BackupSetChangeManager::make(fs::path(linked)), fs::filesystem_error);
}

TEST_F(CopySetManager, FolderOfAnotherUserIsRefused)
{
    // Only root may give a folder away; for an ordinary user the chown below would fail and the
    // case could not be set up.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the folder to another user needs root";
    const std::string place = dir.file("theirs");
    // The mode 0700 is in order, which leaves the owner as the sole reason to refuse the folder.
    ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
    ASSERT_EQ(::chown(place.c_str(), 65534, 65534), 0);
    try {
        VL::VLPrepareCopySetFolder(fs::path(place));
        ADD_FAILURE() << "a folder of another user was accepted";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), EPERM);
        // EPERM is also the code for a folder that others can write to, so the message is what
        // shows which check refused it.
        EXPECT_NE(std::string(e.what()).find("another user"), std::string::npos) << e.what();
    }
}

TEST_F(CopySetManager, InstanceLivesInTheUserDataFolderAndIsMadeAgainAfterAFailure)
{
    // The first attempt fails (the data folder is a file, nothing can be
    // made below it); nothing is kept, so the next call succeeds.
    velmora_test::writeFile(dir.file("notafolder"), "x");
    {
        // The inner scope puts the variable back before the second setting. The failing attempt
        // has to come first, because a manager once made is returned again without another
        // attempt.
        velmora_test::ScopedEnv xdg("XDG_DATA_HOME", dir.file("notafolder"));
        EXPECT_THROW(BackupSetChangeManager::instance(), fs::filesystem_error);
    }
    velmora_test::ScopedEnv xdg("XDG_DATA_HOME", dir.path());
    BackupSetChangeManager& made = BackupSetChangeManager::instance();
    EXPECT_EQ(made.folder(), fs::path(dir.path()) / "Velmora" / "CopySets");
    // The addresses are compared: a second manager with equal contents would not do.
    EXPECT_EQ(&BackupSetChangeManager::instance(), &made);
    EXPECT_EQ(modeOf(folder), "700\n");
}

TEST_F(CopySetManager, OnlyVisibleRegularSetFilesAreRead)
{
    VL::VLPrepareCopySetFolder(fs::path(folder));
    // Two files count, good.yml and two.yaml; the others each break one condition: a hidden name,
    // another extension, broken YAML, no sets, a subfolder, a symbolic link and a name that is not
    // UTF-8. None of them may spoil the reading of the good ones.
    const std::string good = handMade("good.yml", oneSetYaml(kIdA));
    const std::string two = handMade(
        "two.yaml", "sets:\n  - uuid: " + std::string(kIdA) + "\n    from: '" + data + "/src'\n    to: '" + data +
                        "/dst'\n  - uuid: " + kIdB + "\n    from: '" + data + "/dst'\n    to: '" + data + "/src'\n");
    handMade(".hidden.yml", oneSetYaml(kIdB));
    handMade("notes.txt", oneSetYaml(kIdB));
    handMade("broken.yml", "sets: [ {uuid: x, source: \n");
    handMade("empty.yml", "sets: []\n");
    velmora_test::writeFile(folder + "/sub/inner.yml", oneSetYaml(kIdB));
    // The link leads to a valid file, so following it would show up as a further entry with kIdA.
    ASSERT_EQ(::symlink(good.c_str(), (folder + "/link.yml").c_str()), 0);
    velmora_test::writeFile(folder + "/latin\xe9.yml", oneSetYaml(kIdB));  // a name that is not UTF-8

    const auto map = BackupSetChangeManager::loadSets(fs::path(folder));
    // Collects the IDs by file in the order they were read, so two.yaml must give kIdA before
    // kIdB. A file gets a key here once it has at least one set.
    std::map<std::string, std::vector<std::string>> ids;
    for (const auto& [file, sets] : map)
        for (const auto& set : sets) ids[file.native().str()].push_back(set->id.str());
    EXPECT_EQ(ids, (std::map<std::string, std::vector<std::string>>{{good, {kIdA}}, {two, {kIdA, kIdB}}}));

    // A folder that is not there must not pass for an empty one, or a reload would throw away the
    // sets held in memory.
    EXPECT_THROW(BackupSetChangeManager::loadSets(fs::path(dir.file("missing"))), fs::filesystem_error);
}

// Python's YAML reader's view of a set file: "id|source path|voluuid|where".
std::string pythonView(const std::string& file)
{
    // Prints one line for each pair of source and store, so two sources and one store give two
    // lines. The assert fails if the file has a top-level key besides "sets".
    const std::string script =
        "import sys, yaml\n"
        "doc = yaml.safe_load(open(sys.argv[1]))\n"
        "assert set(doc) == {'sets'}, doc\n"
        "for s in doc['sets']:\n"
        "    for src in s['source']:\n"
        "        for st in s['store']:\n"
        "            print('%s|%s|%s|%s' % (s['uuid'], src['path'], src.get('voluuid', ''), st['where']))\n";
    velmora_test::writeFile(file + ".py", script);
    // Python's error output is merged into the result, so a file it cannot parse shows its
    // traceback in the failed expectation.
    const std::string out = velmora_test::command_output("python3 '" + file + ".py' '" + file + "' 2>&1");
    std::filesystem::remove(file + ".py");
    return out;
}

TEST_F(CopySetManager, AddedSetsAreWrittenAndReadBackByTheReaderPythonAndANewManager)
{
    // (A source's volume UUID makes the reader look for that volume; the
    // round trip of real volumes is the system test's.)
    auto m = manager();
    const SetHandle a = plainSet(kIdA);
    const SetHandle b = makeSet(kIdB, {{data + "/dst", ""}}, {data + "/src"});
    // Each set gets a file of its own, so the view of fileA below must not contain the second set.
    for (const auto& set : {a, b}) add(*m, set);
    const std::string fileA = folder + "/" + kIdA + ".yml";
    ASSERT_TRUE(std::filesystem::is_regular_file(fileA));
    EXPECT_EQ(modeOf(fileA), "600\n");

    // Python's reader sees one set under "sets"; the paths are in whatever
    // form the writer chose (a volume-UUID form where the volume has a
    // UUID), and the suite's reader must bring them back to where they are.
    const std::string view = pythonView(fileA);
    EXPECT_EQ(view.substr(0, view.find('|')), kIdA) << view;
    EXPECT_EQ(std::count(view.begin(), view.end(), '\n'), 1) << view;
    // The two bars enclose the empty voluuid. The end of the path is matched, not the whole, since
    // a volume-UUID form would begin differently.
    EXPECT_NE(view.find("data/src||"), std::string::npos) << view;
    EXPECT_NE(view.find("data/dst\n"), std::string::npos) << view;
    std::shared_ptr<KT::Error> error;
    const auto read = KT::BackupConfig::load(fileA, KT::BackupConfig::identity(), &error);
    // An assertion and not an expectation, because read[0] on an empty list would be undefined;
    // the reader's message goes into the failure.
    ASSERT_EQ(read.size(), 1u) << (error ? error->message.str() : "");
    EXPECT_EQ(read[0]->id.str(), kIdA);
    ASSERT_EQ(read[0]->sources.size(), 1u);
    EXPECT_EQ(read[0]->sources[0].path.str(), data + "/src");
    EXPECT_EQ(read[0]->sources[0].voluuid, "");
    ASSERT_EQ(read[0]->targets.size(), 1u);
    EXPECT_EQ(read[0]->targets[0]->location().text().str(), data + "/dst");

    // A second manager over the same folder holds the same sets, as fresh
    // objects.
    auto again = manager();
    // Compared as text, since the two managers hold different objects for the same files.
    EXPECT_EQ(copyset_test::setLines(again->sets()), copyset_test::setLines(m->sets()));
    EXPECT_EQ(copyset_test::setLines(again->sets()).size(), 2u);
    // The handle belongs to m. Its twin in the second manager has the same ID but is another
    // object, so no file is found for it.
    EXPECT_TRUE(again->helperArguments({a}).empty());
}

// A new process (the application started again) takes the manager of the
// user's data folder and loads from it the sets this one wrote.
TEST_F(CopySetManager, SetsAreLoadedAgainByANewProcess)
{
    auto m = manager();
    for (const auto& set : {plainSet(kIdA), makeSet(kIdB, {{data + "/dst", ""}}, {data + "/src"})}) add(*m, set);
    // COPYSET_LIST_SETS is a string literal supplied by the build and joined to its neighbours by
    // the compiler. The program prints its sets in the form of setLines, one on each line.
    const auto r = velmora_test::run_command(dir, "XDG_DATA_HOME='" + dir.path() + "' '" COPYSET_LIST_SETS "'");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string expected;
    for (const auto& line : copyset_test::setLines(m->sets())) expected += line + "\n";
    EXPECT_EQ(r.out, expected);
    // Guards the comparison above against passing with two empty texts.
    EXPECT_NE(expected.find(kIdA), std::string::npos);
    EXPECT_NE(expected.find(kIdB), std::string::npos);

    // Without the files the new process finds nothing: what it listed came
    // from them.
    for (const auto& [file, sets] : m->sets()) std::filesystem::remove(file.native().str());
    const auto empty = velmora_test::run_command(dir, "XDG_DATA_HOME='" + dir.path() + "' '" COPYSET_LIST_SETS "'");
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
}

TEST_F(CopySetManager, AddingToARegisteredFileIsRefusedAndLeavesItAlone)
{
    auto m = manager();
    const SetHandle a = plainSet(kIdA);
    const std::string file = m->pathForSet(*a).native().str();
    std::error_code ec;
    m->addSet(a, fs::path(file), ec);
    ASSERT_FALSE(ec);
    // Kept to show that the refused call did not rewrite the file with the second set.
    const std::string before = velmora_test::readFile(file);

    const SetHandle other = makeSet(kIdB, {{data + "/dst", ""}}, {data + "/src"});
    m->addSet(other, fs::path(file), ec);
    EXPECT_EQ(ec, code(EEXIST));
    EXPECT_EQ(velmora_test::readFile(file), before);
    // The refused set is not registered either, while the first one keeps its file.
    EXPECT_EQ(m->helperArguments({other}).size(), 0u);
    EXPECT_EQ(m->helperArguments({a}), (std::unordered_set<fs::path>{fs::path(file)}));
}

TEST_F(CopySetManager, AFailedWriteIsReportedAndTheSetStaysRegistered)
{
    auto m = manager();
    // The volume UUID lets the set be found below although it has no file. It is written in upper
    // case and looked up in lower case, so the match must ignore case.
    const SetHandle a = makeSet(kIdA, {{data + "/src", "FEED-BEEF"}}, {data + "/dst"});
    // The parent folder does not exist, so opening the file for writing fails with ENOENT.
    const fs::path nowhere(folder + "/missing/" + kIdA + ".yml");
    std::error_code ec;
    m->addSet(a, nowhere, ec);
    EXPECT_EQ(ec, code(ENOENT));
    EXPECT_EQ(m->setsReferencing("feed-beef"), std::vector<SetHandle>{a});
    // No set: nothing registered, and said so.
    m->addSet(nullptr, fs::path(folder + "/null.yml"), ec);
    EXPECT_EQ(ec, code(EINVAL));
    // The set from the failed write is still the one entry; the null set has added none.
    EXPECT_EQ(m->sets().size(), 1u);
}

TEST_F(CopySetManager, NothingIsDeletedBeforeTheUserConfirms)
{
    auto m = manager();
    const SetHandle a = plainSet(kIdA);
    const fs::path file = add(*m, a);

    struct Case {
        const char* name;
        bool hasConfirmation;
        bool answer;
        std::error_code result;
        bool fileLeft;
    };
    // The cases run in this order on one manager and build on each other: the first two must leave
    // the file for the third to remove, and the fourth needs it gone.
    const Case cases[] = {
        {"no one to ask", false, false, code(ECANCELED), true},
        {"the user declines", true, false, code(ECANCELED), true},
        {"the user confirms", true, true, std::error_code(), false},
        {"asked again once removed", true, true, code(ENOENT), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        // Left as an empty function in the first case, which removeSet must take as a refusal and
        // not call.
        BackupSetChangeManager::Confirmation confirm;
        if (c.hasConfirmation)
            confirm = [&](const KT::BackupSet& set, const fs::path& f) {
                // The user is asked with the manager free to answer others.
                asked.push_back(set.id.str() + " " + f.native().str() + " " +
                                std::to_string(m->sets().size()));
                return c.answer;
            };
        EXPECT_EQ(m->removeSet(a, confirm), c.result);
        EXPECT_EQ(std::filesystem::exists(file.c_str()), c.fileLeft);
        EXPECT_EQ(m->sets().size(), c.fileLeft ? 1u : 0u);
        // The recorded text ends in 1 because the set is still registered while the user is asked.
        // After the removal the set is unknown, and ENOENT comes back without a question.
        if (c.hasConfirmation && c.result != code(ENOENT))
            EXPECT_EQ(asked, std::vector<std::string>{std::string(kIdA) + " " + file.native().str() + " 1"});
        else
            EXPECT_TRUE(asked.empty());
    }
}

TEST_F(CopySetManager, AFailedDeletionIsReportedAndTheSetKept)
{
    auto m = manager();
    const SetHandle a = plainSet(kIdA);
    const fs::path file = add(*m, a);
    // Something that remove(3) cannot take away stands where the file was.
    std::filesystem::remove(file.c_str());
    // A folder with something in it replaces the file: remove(3) would take an empty folder away
    // but fails here with ENOTEMPTY, for root as well.
    velmora_test::writeFile(file.native().str() + "/keep", "x");
    EXPECT_EQ(m->removeSet(a, [](const KT::BackupSet&, const fs::path&) { return true; }), code(ENOTEMPTY));
    // The set must stay registered so that the removal can be tried again.
    EXPECT_EQ(m->helperArguments({a}), (std::unordered_set<fs::path>{file}));
}

TEST_F(CopySetManager, ASetSharingItsFileIsNotRemoved)
{
    VL::VLPrepareCopySetFolder(fs::path(folder));
    // Removal deletes the whole file, so taking out the first set would take the second along with
    // it.
    const std::string file = handMade(
        "pair.yml", "sets:\n  - uuid: " + std::string(kIdA) + "\n    from: '" + data + "/src'\n    to: '" + data +
                        "/dst'\n  - uuid: " + kIdB + "\n    from: '" + data + "/dst'\n    to: '" + data + "/src'\n");
    const std::string before = velmora_test::readFile(file);
    auto m = manager();
    const auto sets = m->sets().at(fs::path(file));
    ASSERT_EQ(sets.size(), 2u);
    bool asked = false;
    // The assignment inside the return both notes that the question was put and answers yes. The
    // exception must come before the question, so asked stays false.
    EXPECT_THROW(m->removeSet(sets[0], [&](const KT::BackupSet&, const fs::path&) { return asked = true; }),
                 std::runtime_error);
    EXPECT_FALSE(asked);
    EXPECT_EQ(velmora_test::readFile(file), before);
    // A set the manager does not hold: nothing to ask about.
    EXPECT_EQ(m->removeSet(plainSet(kIdA), [&](const KT::BackupSet&, const fs::path&) { return asked = true; }),
              code(ENOENT));
    EXPECT_FALSE(asked);
}

TEST_F(CopySetManager, SetsReferencingAVolumeOrPath)
{
    auto m = manager();
    // Both sources carry the same volume UUID, to show that a set with two matches is listed once.
    const SetHandle both = makeSet(kIdA,
                                   {{data + "/src", "5a0c3e0e-8c1b-4c57-9b8e-2a1d6c0f4e11"},
                                    {data + "/src/more", "5a0c3e0e-8c1b-4c57-9b8e-2a1d6c0f4e11"}},
                                   {data + "/dst"});
    const SetHandle byPath = makeSet(kIdB, {{data + "/dst", ""}}, {data + "/src"});
    for (const auto& set : {both, byPath}) add(*m, set);
    struct Case {
        std::string text;
        std::vector<SetHandle> expected;
    };
    // A match needs the whole UUID or the whole path: neither the parent folder nor the first
    // group of the UUID finds anything. Stores do not count, so data/src finds "both" and not
    // byPath, which has it as its target.
    const Case cases[] = {
        {"5A0C3E0E-8C1B-4C57-9B8E-2A1D6C0F4E11", {both}},  // once, though two sources match
        {data + "/src", {both}},
        {data + "//dst", {byPath}},  // compared as paths
        {data, {}},
        {"5a0c3e0e", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(m->setsReferencing(c.text.c_str()), c.expected) << c.text;
    EXPECT_TRUE(m->setsReferencing(nullptr).empty());
    // Bytes that are not UTF-8 give an empty result, as null does, and no exception.
    EXPECT_TRUE(m->setsReferencing("\xff\xfe").empty());
}

TEST_F(CopySetManager, HelperArgumentsGiveEachFileOnce)
{
    auto m = manager();
    const SetHandle a = plainSet(kIdA);
    const SetHandle b = makeSet(kIdB, {{data + "/dst", ""}}, {data + "/src"});
    for (const auto& set : {a, b}) add(*m, set);
    // Five handles give two files: a appears twice, the extra set with kIdB is an object the
    // manager does not hold, and null is skipped.
    EXPECT_EQ(m->helperArguments({a, b, a, plainSet(kIdB), nullptr}),
              (std::unordered_set<fs::path>{m->pathForSet(*a), m->pathForSet(*b)}));
}

TEST_F(CopySetManager, PathForSetNamesAFileInTheFolder)
{
    auto m = manager();
    EXPECT_EQ(m->pathForSet(*plainSet(kIdA)), fs::path(folder + "/" + kIdA + ".yml"));
    try {
        // An empty ID would give the name ".yml", a hidden file that loading passes over.
        m->pathForSet(*plainSet(""));
        ADD_FAILURE() << "an empty ID was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Set has an empty UUID");
    }
    // An ID becomes part of a file name, so one with a separator or a dot name is refused before
    // it can lead out of the folder.
    for (const char* id : {".", "..", "../elsewhere", "a/b"})
        EXPECT_THROW(m->pathForSet(*plainSet(id)), std::invalid_argument) << id;
}

TEST(CopySetFolder, AnUnreadableFolderIsAnErrorNotAnEmptyOne)
{
    // Root reads any folder: the check runs as an ordinary user then.
    velmora_test::ScratchDir dir{"copysets-unreadable", {.mode = 0777, .resolveLinks = true}};
    const std::string folder = dir.file("CopySets");
    // Reports through its return value because it may run in a child process, where a failed
    // expectation would not reach this one. 0 is success, and each other number names the step
    // that went wrong.
    const auto work = [&]() -> int {
        try {
            auto m = BackupSetChangeManager::make(fs::path(folder));
            std::error_code ec;
            const SetHandle set = makeSet(kIdA, {{dir.path(), ""}}, {dir.path()});
            m->addSet(set, m->pathForSet(*set), ec);
            // 0300 leaves writing and entering but takes away reading: files can still be made
            // there, but the folder cannot be listed.
            if (ec || ::chmod(folder.c_str(), 0300) != 0)
                return 2;
            try {
                m->reloadForMount(fs::path(dir.path()));
                return 3;  // read as a folder without sets
            } catch (const fs::filesystem_error& e) {
                if (e.code().value() != EACCES)
                    return 4;
            }
            // After the failed reload the set added before must still be held with its file.
            return m->helperArguments({set}).size() == 1 ? 0 : 5;
        } catch (...) {
            return 6;
        }
    };
    // The permissions are given back afterwards so that the scratch folder can be cleared.
    const int result = ::geteuid() == 0 ? velmora_test::inChildAsUser(65534, 65534, work) : work();
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(result, 0);
}

// --- reload on mounts -----------------------------------------------------------

class CopySetMountReload : public CopySetManager {
protected:
    // The tests use centres of their own, so posts reach the monitor under test and no observers
    // elsewhere in the process. This one carries path mounts and change notices, mediaCentre the
    // media's notifications.
    KT::NotificationCenter centre;
    ns::NotificationCenter mediaCentre;
    velmora_test::ScratchDir hidden{"copysets-hidden", {.resolveLinks = true}};
    // The managers whose reload was told on the main queue, in order.
    std::vector<const void*> changed;
    // Declared after changed because its callback writes there: members are destroyed in reverse
    // order, so the registration ends before the list does.
    KT::NotificationCenter::Registration changes = centre.observe(
        VLBackupSetsChangedNotification, [this](const std::any& p) { changed.push_back(std::any_cast<const void*>(p)); });

    // Runs the main loop until `count` changes were told, and a little
    // longer to show that no more come.
    void expectChanges(std::size_t count, const void* manager)
    {
        // With a count of 0 the condition holds at once and the 50 milliseconds that follow do the
        // checking. With 2, the list must be the manager's address twice.
        auto loop = ns::RunLoop::main();
        EXPECT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return changed.size() >= count; }));
        velmora_test::runLoopFor(*loop, std::chrono::milliseconds(50));
        EXPECT_EQ(changed, std::vector<const void*>(count, manager));
        // Emptied so that the next call counts from zero.
        changed.clear();
    }

    // Makes a media that is mounted if a place is given. The media itself is marked writable in
    // each case, so a read-only case differs by its mount record alone.
    std::shared_ptr<KTMedia> volume(const std::string& name, const std::string& where, bool readOnly)
    {
        auto media = KTMedia::initWithDeviceName(name, {});
        media->modify([](KTMediaFields& f) { f.set(KTMediaFlag::mediaWritable, true); });
        if (!where.empty()) {
            KTMediaMountRecord record;
            record.fsTypeName = "ext4";
            record.mountPoint = where;
            record.readOnly = readOnly;
            media->setIsMounted(record);
        }
        return media;
    }
};

TEST_F(CopySetMountReload, AReloadReplacesEverySetWithWhatIsOnDisk)
{
    auto m = manager();
    const SetHandle a = plainSet(kIdA);
    add(*m, a);
    // Written after the manager was made, so one entry in the map means no reload has happened and
    // two mean that one has.
    const std::string other = handMade("other.yml", oneSetYaml(kIdB));

    VL::BackupSetMountMonitor monitor(*m, {&mediaCentre, &centre, hidden.path()});
    // Neither an empty path nor the folder itself is a reason to read again.
    for (const fs::path& p : {fs::path(), fs::path(folder)}) {
        centre.post(VLBackupMountNotification, std::any(p));
        EXPECT_EQ(m->sets().size(), 1u) << p;
    }
    // The reload is done by the time post returns, so the map can be checked at once; the change
    // notice comes later through the main loop.
    centre.post(VLBackupMountNotification, std::any(fs::path(data)));
    expectChanges(1, m.get());
    EXPECT_EQ(m->sets().size(), 2u);
    EXPECT_EQ(m->sets().count(fs::path(other)), 1u);
    // The handle taken before is no longer the manager's.
    EXPECT_TRUE(m->helperArguments({a}).empty());
    // Both files name data/src as their source: the reloaded set of kIdA and the one written by
    // hand.
    EXPECT_EQ(m->setsReferencing((data + "/src").c_str()).size(), 2u);

    // An emptied folder empties the map.
    std::filesystem::remove(other);
    std::filesystem::remove(m->pathForSet(*a).c_str());
    centre.post(VLBackupMountNotification, std::any(fs::path(data)));
    EXPECT_TRUE(m->sets().empty());
    expectChanges(1, m.get());
}

TEST_F(CopySetMountReload, OnlyWritableBrowsableMountsAndRenamesReload)
{
    auto m = manager();
    VL::BackupSetMountMonitor monitor(*m, {&mediaCentre, &centre, hidden.path()});
    std::filesystem::create_directories(hidden.path() + "/user/disk");
    struct Case {
        const char* name;
        const char* notification;
        std::string where;  // empty: not mounted
        bool readOnly;
        bool reloads;
    };
    const Case cases[] = {
        {"not mounted", kKTMediaNotificationMounted, "", false, false},
        {"mounted read-only", kKTMediaNotificationMounted, data + "/src", true, false},
        {"mounted hidden", kKTMediaNotificationMounted, hidden.path() + "/user/disk", false, false},
        {"mounted writable", kKTMediaNotificationMounted, data + "/src", false, true},
        {"renamed", kKTMediaNotificationRenamed, data + "/dst", false, true},
        {"the copy-set folder itself", kKTMediaNotificationMounted, folder, false, false},
        {"unmounted", kKTMediaNotificationUnmounted, data + "/src", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A set file that only a reload can bring in.
        const std::string file = handMade("case" + std::to_string(n++) + ".yml", oneSetYaml(kIdA));
        // The counter has already moved on: the first case writes case0.yml and posts
        // velmoratest1. The number gives each volume a name of its own.
        mediaCentre.post(c.notification, volume("velmoratest" + std::to_string(n), c.where, c.readOnly));
        // Media notifications are not handled within the post, so the map is looked at once the
        // monitor has finished with them.
        monitor.waitUntilIdle();
        EXPECT_EQ(m->sets().count(fs::path(file)), c.reloads ? 1u : 0u);
        std::filesystem::remove(file);
        // With the case's file gone, this reload brings an empty map and adds one change notice of
        // its own: 2 in total when the case reloads, otherwise 1.
        centre.post(VLBackupMountNotification, std::any(fs::path(data)));  // start each case empty
        ASSERT_TRUE(m->sets().empty());
        expectChanges(c.reloads ? 2 : 1, m.get());
    }
}

TEST_F(CopySetMountReload, AFailedReloadKeepsTheSets)
{
    auto m = manager();
    const SetHandle a = plainSet(kIdA);
    add(*m, a);
    VL::BackupSetMountMonitor monitor(*m, {&mediaCentre, &centre, hidden.path()});
    // The folder cannot be listed: the centre catches the failure, the
    // sets stay.
    std::filesystem::rename(folder, folder + ".away");
    centre.post(VLBackupMountNotification, std::any(fs::path(data)));
    EXPECT_EQ(m->helperArguments({a}).size(), 1u);
    // A payload of another kind is the observer's error, caught the same way.
    centre.post(VLBackupMountNotification, std::any(std::string(data)));
    EXPECT_EQ(m->helperArguments({a}).size(), 1u);
    // Neither failure may announce a change, since the sets are the same as before.
    expectChanges(0, m.get());
}

}  // namespace
