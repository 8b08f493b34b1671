// Backup-set files: reading every key, writing sets that Python's YAML
// reader reads back to the same values, path resolution against volumes,
// and the refusal of malformed or unsafe files with the file and line named.
#include "backupconfig/backup_config.h"
#include "backupconfig/store.h"
#include "base/tests/trace_capture.h"
#include "platform/volumes/tests/volume_test_support.h"
#include "platform/volumes/volume_sources.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace velmora_test;

// Runs before main. The BackupStore built below needs a factory that takes its location, otherwise
// its constructor throws; the null store takes whatever path or URL a test uses and copies
// nothing.
KT::backup::Store::Registrar null_store(KT::backup::null_store_type, &KT::backup::make_null_store);

// The fixture gives uuid_a to /dev/a, mounted at Work, and uuid_b to /dev/b, mounted at Backup.
// Expected texts of the form {uuid}/rest depend on this pairing.
constexpr char uuid_a[] = "0A1B2C3D-1111-2222-3333-444455556666";
constexpr char uuid_b[] = "99887766-5544-3322-1100-FFEEDDCCBBAA";
constexpr char set_id[] = "5A0C3E0E-8C1B-4C57-9B8E-2A1D6C0F4E11";

// Python's reader of the file, flattened to "a.0.b=value" lines in the
// document's order.
std::vector<std::string> python_view(const std::string& file)
{
    // Values are printed with Python's str(), which exposes a scalar that lost its quotes: an
    // unquoted yes would come out as True and an unquoted ~ as None. Empty lists and maps print no
    // line, so a key holding one is absent from the result.
    const std::string script =
        "import sys, yaml\n"
        "def walk(prefix, v):\n"
        "    if isinstance(v, dict):\n"
        "        for k, x in v.items(): walk(prefix + [str(k)], x)\n"
        "    elif isinstance(v, list):\n"
        "        for i, x in enumerate(v): walk(prefix + [str(i)], x)\n"
        "    else: sys.stdout.buffer.write(('.'.join(prefix) + '=' + str(v) + '\\n').encode('utf-8'))\n"
        "walk([], yaml.safe_load(open(sys.argv[1], encoding='utf-8')))\n";
    writeFile(file + ".py", script);
    std::vector<std::string> lines;
    // Both paths stand in single quotes for the shell, so a file name passed here must not contain
    // a single quote itself.
    std::istringstream in(command_output("python3 '" + file + ".py' '" + file + "'"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Takes the digest from the system's sha256sum, so the expected ids do not come from the code
// under test. The text travels through a file and needs no shell quoting; the first 64 characters
// are the digest, and the rest of the output line is cut off.
std::string sha256_hex(const std::string& text)
{
    ScratchDir tmp("sha");
    writeFile(tmp / "in", text);
    return trimmed(command_output("sha256sum < '" + (tmp / "in") + "'")).substr(0, 64);
}

std::vector<std::string> texts(const KT::ItemFilters& list)
{
    std::vector<std::string> out;
    for (const auto& f : list)
        out.push_back(f->text().str());
    return out;
}

// Fixture that passes two folders of a scratch directory off as mounted volumes. It feeds the
// volume code a fabricated mount table and a table of device identifiers, so paths resolve to
// {uuid}/rest and back without a real mount.
class SetFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Parents come before their children, because mkdir creates one level at a time.
        for (const char* d : {"Work", "Work/Projects", "Backup", "Backup/Copies", "Sets"})
            ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0) << d;
        struct stat st {};
        ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
        // The fabricated mounts get a major number 100 above that of the device the scratch
        // directory is really on, so their device numbers differ from the real one.
        fake_major = ::major(st.st_dev) + 100;
        uuids = std::make_shared<kt_volumes_test::table_uuids>(
            std::map<std::string, std::string>{{"/dev/a", uuid_a}, {"/dev/b", uuid_b}});
        mount(true);
    }

    // "/" and Work always; Backup when asked.
    void mount(bool backup)
    {
        // Lines follow the layout of /proc/self/mountinfo: mount id, parent id, device, root,
        // mount point, options, then after the dash the type, the source and the superblock
        // options. The source, such as /dev/a, is the key into `uuids`; "none" has no entry there,
        // so "/" has no identifier in the table.
        const std::string major = std::to_string(fake_major);
        std::string text = "1 0 " + major + ":1 / / rw - tmpfs none rw\n";
        text += "2 1 " + major + ":2 / " + (dir / "Work") + " rw - ext4 /dev/a rw\n";
        if (backup)
            text += "3 1 " + major + ":3 / " + (dir / "Backup") + " rw - ext4 /dev/b rw\n";
        // Each call writes a new file, mountinfo-1 and then mountinfo-2, so the table that the
        // current sources refer to is not changed under them.
        const std::string file = dir / ("mountinfo-" + std::to_string(++generation));
        writeFile(file, text);
        // Ends the old scope before the new one starts. Assignment alone would construct the new
        // object first and destroy the old one after it, which breaks the nesting that scoped
        // objects need.
        fake.reset();
        fake = std::make_unique<volumes::scoped_sources>(volumes::volume_sources{file, uuids});
    }

    std::string write_set(const std::string& name, const std::string& yaml) { return dir.write("Sets/" + name, yaml); }

    // Clears the previous error first, so a null `error` afterwards belongs to this call. With the
    // default flags of 0 the reader is strict: a path that does not resolve is dropped instead of
    // kept as text.
    std::vector<std::shared_ptr<KT::BackupSet>> load(const std::string& file, std::uint32_t flags = 0)
    {
        KT::BackupConfig config = KT::BackupConfig::identity();
        config.flags = flags;
        error.reset();
        return KT::BackupConfig::load(file, config, &error);
    }

    // Declared first and therefore destroyed last: the mountinfo files in it must outlive `fake`,
    // which was given the path of one of them.
    ScratchDir dir{"set-files", ScratchOptions{0755, true}};
    unsigned fake_major = 0;
    int generation = 0;
    std::shared_ptr<kt_volumes_test::table_uuids> uuids;
    std::unique_ptr<volumes::scoped_sources> fake;
    std::shared_ptr<KT::Error> error;
};

TEST_F(SetFiles, AWrittenSetIsWhatPythonReadsAndReadsBackTheSame)
{
    // A 64-digit hexadecimal id has the same form as the ids generated for sets without a uuid, so
    // the test also shows that such an id survives writing and reading.
    const std::string id = sha256_hex("any text");
    auto set = std::make_shared<KT::BackupSet>(kestrune::u8string(id), KT::BackupOptions());
    set->addExclude(kestrune::u8string("\\.tmp$"));
    set->addSource({kestrune::u8string(dir / "Work/Projects"), {}, uuid_a});
    // The null type makes the constructor probe the registered factories instead of asking for one
    // by name.
    set->addTarget(std::make_shared<KT::BackupStore>(KT::BackupLocation(kestrune::u8string(dir / "Backup/Copies")), nullptr));
    const std::string file = write_set(id + ".yml", KT::BackupConfig::emitYAML(set.get()));

    // The writer replaces the mount point by the volume's identifier in braces: Work/Projects lies
    // below the mount of /dev/a and becomes {uuid_a}/Projects. The source's own voluuid is written
    // beside it; the target has no such field, so its volume shows in the braces alone.
    const std::vector<std::string> expected = {
        "sets.0.uuid=" + id,
        "sets.0.exclude.0=\\.tmp$",
        "sets.0.source.0.path={" + std::string(uuid_a) + "}/Projects",
        "sets.0.source.0.voluuid=" + std::string(uuid_a),
        "sets.0.store.0.where={" + std::string(uuid_b) + "}/Copies",
    };
    EXPECT_EQ(python_view(file), expected);

    const auto sets = load(file);
    ASSERT_EQ(sets.size(), 1u) << (error ? error->message.str() : "");
    EXPECT_EQ(sets[0]->id.str(), id);
    EXPECT_EQ(texts(sets[0]->excludes), (std::vector<std::string>{"\\.tmp$"}));
    ASSERT_EQ(sets[0]->sources.size(), 1u);
    // The braces turn back into the mount point. Although voluuid names the same volume again, the
    // path is not placed below the volume a second time.
    EXPECT_EQ(sets[0]->sources[0].path.str(), dir / "Work/Projects");
    EXPECT_EQ(sets[0]->sources[0].voluuid, uuid_a);
    ASSERT_EQ(sets[0]->targets.size(), 1u);
    EXPECT_EQ(sets[0]->targets[0]->location().text().str(), dir / "Backup/Copies");

    // The backup volume gone: the applications keep the stored text, a
    // strict reader drops the target and with it the set.
    mount(false);
    const auto kept = load(file, KT::BackupConfig::keepUnresolvedPaths);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->targets[0]->location().text().str(), "{" + std::string(uuid_b) + "}/Copies");
    // Started after the lenient load, so the records examined below come from the strict one.
    kt_test::trace_capture capture;
    EXPECT_TRUE(load(file).empty());
    // A set that loses its last target is left out with a trace record and does not count as a
    // failure of the file.
    EXPECT_FALSE(error);
    bool dropped = false;
    for (const auto& r : capture.records(65405))
        dropped = dropped || (r.format == "Ignoring invalid set %s" && r.texts == std::vector<std::string>{id});
    EXPECT_TRUE(dropped);
}

TEST_F(SetFiles, EveryKeyOfAHandWrittenFileIsRead)
{
    // The first set has lists for sources and stores as well as from and to; the lists win and
    // /ignored must not turn up. The second set has from and to alone. "yes" is accepted as a
    // truth value beside "true".
    const std::string file = write_set("all.yaml",
                                       "options:\n"
                                       "  - twoWaySync: true\n"
                                       "  - hardErrorStop: yes\n"
                                       "exclude: ['/Caches/']\n"
                                       "sets:\n"
                                       "  - uuid: " + std::string(set_id) + "\n"
                                       "    include: ['\\.doc$']\n"
                                       "    exclude: ['draft']\n"
                                       "    force-include: ['keep']\n"
                                       "    source:\n"
                                       "      - path: Projects\n"
                                       "        voluuid: " + uuid_a + "\n"
                                       "    from: /ignored\n"
                                       "    store:\n"
                                       "      - where: Copies\n"
                                       "        voluuid: " + uuid_b + "\n"
                                       "      - where: smb://server/share\n"
                                       "    to: /ignored\n"
                                       "  - from: " + (dir / "Work") + "\n"
                                       "    to: " + (dir / "Backup") + "\n"
                                       "    voluuid: " + uuid_a + "\n");
    const auto sets = load(file);
    ASSERT_EQ(sets.size(), 2u) << (error ? error->message.str() : "");
    const auto& a = *sets[0];
    EXPECT_EQ(a.id.str(), set_id);
    EXPECT_TRUE(a.options->twoWaySync);
    EXPECT_TRUE(a.options->hardErrorStop);
    EXPECT_EQ(texts(a.includes), (std::vector<std::string>{"\\.doc$"}));
    // The set's own patterns come first and the file-wide ones are appended, so draft stands
    // before /Caches/.
    EXPECT_EQ(texts(a.excludes), (std::vector<std::string>{"draft", "/Caches/"}));
    EXPECT_EQ(texts(a.forceIncludes), (std::vector<std::string>{"keep"}));
    ASSERT_EQ(a.sources.size(), 1u);
    // A relative path combined with a voluuid is placed below that volume's mount point: Projects
    // on uuid_a gives Work/Projects.
    EXPECT_EQ(a.sources[0].path.str(), dir / "Work/Projects");
    EXPECT_EQ(a.sources[0].voluuid, uuid_a);
    ASSERT_EQ(a.targets.size(), 2u);
    EXPECT_EQ(a.targets[0]->location().text().str(), dir / "Backup/Copies");
    // A URL needs no volume and comes through unchanged.
    EXPECT_EQ(a.targets[1]->location().text().str(), "smb://server/share");
    EXPECT_STREQ(a.targets[0]->store->type(), "NULLNULL");
    // "from" and "to" with a set-level "voluuid": an absolute path is
    // placed below that volume too.
    const auto& b = *sets[1];
    // A set without a uuid gets the SHA-256 of the file's path, a colon and the number of valid
    // sets before it. One valid set precedes this one, hence ":1".
    EXPECT_EQ(b.id.str(), sha256_hex(file + ":1"));
    ASSERT_EQ(b.sources.size(), 1u);
    // "/" binds tighter than "+", so this is the Work folder followed by the whole absolute path:
    // with a scratch directory /t/x the result is /t/x/Work/t/x/Work.
    EXPECT_EQ(b.sources[0].path.str(), dir / "Work" + dir.path() + "/Work");
    // The set-level voluuid is used up in resolving the path. The source does not record it,
    // unlike a source entry that names its own volume.
    EXPECT_TRUE(b.sources[0].voluuid.empty());
    EXPECT_EQ(texts(b.excludes), (std::vector<std::string>{"/Caches/"}));

    // Written again, each set carries the file-wide excludes in its own list
    // and both stores.
    const std::string again = write_set("again.yml", KT::BackupConfig::emitYAML(sets[0].get()));
    const auto view = python_view(again);
    // The comparison is exact, so it also shows what is not written: the options read from the
    // file leave no key here, and the store's voluuid is folded into the braces of its path.
    const std::vector<std::string> expected = {
        "sets.0.uuid=" + std::string(set_id),
        "sets.0.include.0=\\.doc$",
        "sets.0.exclude.0=draft",
        "sets.0.exclude.1=/Caches/",
        "sets.0.force-include.0=keep",
        "sets.0.source.0.path={" + std::string(uuid_a) + "}/Projects",
        "sets.0.source.0.voluuid=" + std::string(uuid_a),
        "sets.0.store.0.where={" + std::string(uuid_b) + "}/Copies",
        "sets.0.store.1.where=smb://server/share",
    };
    EXPECT_EQ(view, expected);
}

TEST_F(SetFiles, LaterOptionsOverrideEarlierOnesForEverySet)
{
    // The list is applied in order and the last entry for a key wins: true and then false leaves
    // false. Two sets are loaded because the options stand once in the file but must reach both.
    const std::string file = write_set("o.yml",
                                       "options: [{twoWaySync: true}, {twoWaySync: false}]\n"
                                       "sets:\n"
                                       "  - {from: /a, to: /b}\n"
                                       "  - {from: /c, to: /d}\n");
    const auto sets = load(file);
    ASSERT_EQ(sets.size(), 2u);
    for (const auto& s : sets)
        EXPECT_FALSE(s->options->twoWaySync);
    EXPECT_FALSE(KT::BackupOptions::current().twoWaySync);
}

TEST_F(SetFiles, GeneratedIdsCountOnlyTheValidSetsBeforeThem)
{
    const std::string file = write_set("g.yml",
                                       "sets:\n"
                                       "  - {from: /a, to: /b}\n"
                                       "  - {from: /c, to: /d}\n");
    auto sets = load(file);
    ASSERT_EQ(sets.size(), 2u);
    // Numbering starts at zero. As the path and the position go into the hash, moving the file or
    // putting another valid set in front changes a generated id; a set that needs a lasting id
    // must carry a uuid.
    EXPECT_EQ(sets[0]->id.str(), sha256_hex(file + ":0"));
    EXPECT_EQ(sets[1]->id.str(), sha256_hex(file + ":1"));
    // The first entry has no target and is dropped, and it takes no number with it: the set from
    // /c gets ":0" here, whereas it had ":1" in the file above.
    const std::string second = write_set("h.yml",
                                         "sets:\n"
                                         "  - {from: /a}\n"
                                         "  - {from: /c, to: /d}\n");
    sets = load(second);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]->id.str(), sha256_hex(second + ":0"));
}

TEST_F(SetFiles, SkippedSetsAreLeftOut)
{
    const std::string other = "11111111-2222-3333-4444-555555555555";
    const std::string file = write_set("s.yml", "sets:\n  - {uuid: " + std::string(set_id) + ", from: /a, to: /b}\n" +
                                                    "  - {uuid: " + other + ", from: /a, to: /b}\n");
    KT::BackupConfig config = KT::BackupConfig::identity();
    // The callback answers true to leave a set out. It does so here for each id except `other`, so
    // the first set goes and the second stays.
    config.skipSet = [&](const std::string& id) { return id != other; };
    const auto sets = KT::BackupConfig::load(file, config);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]->id.str(), other);
}

TEST_F(SetFiles, PathsResolveAgainstMountedVolumes)
{
    // One document, the key to resolve in it, and the result under both readings. An empty
    // `strict` means the path did not resolve, or that the key is absent.
    struct row {
        std::string yaml, key;
        std::string strict, kept;  // without and with keepUnresolvedPaths
    };
    const std::string a = uuid_a;
    const std::vector<row> rows = {
        {"path: //Volumes//Data///x", "path", "/Volumes/Data/x", "/Volumes/Data/x"},
        {"where: smb://server/share", "where", "smb://server/share", "smb://server/share"},
        {"where: '://x'", "where", "", ":/x"},  // no URL: a relative path, separators collapsed
        {"path: Documents", "path", "", "Documents"},
        {"path: '{" + a + "}/Projects'", "path", dir / "Work/Projects", dir / "Work/Projects"},
        // A ".." could lead out of the volume: never resolved.
        {"path: '{" + a + "}/../Projects'", "path", "", "{" + a + "}/../Projects"},
        {"path: '{" + a + "}/../../../../../x'", "path", "", "{" + a + "}/../../../../../x"},
        {"path: Projects\nvoluuid: " + a, "path", dir / "Work/Projects", dir / "Work/Projects"},
        {"path: Projects\nvoluuid: 00000000-0000-0000-0000-000000000000", "path", "", "Projects"},
        {"path: '{00000000-0000-0000-0000-000000000000}//x'", "path", "", "{00000000-0000-0000-0000-000000000000}/x"},
        {"other: /x", "path", "", ""},
        // A decomposed name stays as written: composed, it is another file.
        {"path: /cafe\xCC\x81", "path", "/cafe\xCC\x81", "/cafe\xCC\x81"},
        {"where: smb://s/cafe\xCC\x81", "where", "smb://s/cafe\xCC\x81", "smb://s/cafe\xCC\x81"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.yaml);
        const YAML::Node node = YAML::Load(r.yaml);
        // Opened before both calls to resolvePath, so the count below adds up the records of the
        // strict and the lenient one.
        kt_test::trace_capture capture;
        KT::BackupConfig config = KT::BackupConfig::identity();
        EXPECT_EQ(KT::BackupConfig::resolvePath(node, r.key, config).str(), r.strict);
        config.flags = KT::BackupConfig::keepUnresolvedPaths;
        EXPECT_EQ(KT::BackupConfig::resolvePath(node, r.key, config).str(), r.kept);
        // A path that could not be resolved is named in the trace, twice.
        std::size_t failures = 0;
        // The format is compared exactly, because an unknown volume leaves a further record with a
        // different format that must not be counted.
        for (const auto& record : capture.records(65405))
            failures += record.format == "Failed to resolve %s" ? 1 : 0;
        const bool has_key = static_cast<bool>(node[r.key]);
        // Each of the two calls leaves one record, so keepUnresolvedPaths keeps the text without
        // silencing the trace: "Documents" gives 2. A document without the key, such as "other:
        // /x", gives 0, since a missing key is not a failed path.
        EXPECT_EQ(failures, r.strict.empty() && has_key ? 2u : 0u);
    }
}

TEST_F(SetFiles, AnUnknownVolumeIsNamedWithThePathInTheTrace)
{
    const YAML::Node node = YAML::Load("path: Projects\nvoluuid: 00000000-0000-0000-0000-000000000000");
    kt_test::trace_capture capture;
    EXPECT_TRUE(KT::BackupConfig::resolvePath(node, "path", KT::BackupConfig::identity()).empty());
    const auto records = capture.records(65405);
    // The failed volume lookup reports first, with the volume and the path. The general failure
    // follows, with the path text alone.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].format, "Failed to resolve {%s}/%s");
    EXPECT_EQ(records[0].texts, (std::vector<std::string>{"00000000-0000-0000-0000-000000000000", "Projects"}));
    EXPECT_EQ(records[1].texts, (std::vector<std::string>{"Projects"}));
}

TEST_F(SetFiles, SourcesFallBackToFromAndStoresToTo)
{
    // The fallback depends on whether a list yields something usable, not on whether it is
    // present. In the first set neither relative source resolves, nor does the store "nowhere", so
    // from and to step in. In the second set the lists give usable paths, so /unused must not
    // appear.
    const std::string file = write_set("f.yml",
                                       "sets:\n"
                                       "  - uuid: " + std::string(set_id) + "\n"
                                       "    source: [{path: relative}, {path: also/relative}]\n"
                                       "    from: /fallback\n"
                                       "    store: [{where: nowhere}]\n"
                                       "    to: /target\n"
                                       "  - uuid: 11111111-2222-3333-4444-555555555555\n"
                                       "    source: [{path: /good}]\n"
                                       "    from: /unused\n"
                                       "    store: [{where: /one}, {where: /two}]\n"
                                       "    to: /unused\n");
    const auto sets = load(file);
    ASSERT_EQ(sets.size(), 2u);
    ASSERT_EQ(sets[0]->sources.size(), 1u);
    EXPECT_EQ(sets[0]->sources[0].path.str(), "/fallback");
    ASSERT_EQ(sets[0]->targets.size(), 1u);
    EXPECT_EQ(sets[0]->targets[0]->location().text().str(), "/target");
    ASSERT_EQ(sets[1]->sources.size(), 1u);
    EXPECT_EQ(sets[1]->sources[0].path.str(), "/good");
    ASSERT_EQ(sets[1]->targets.size(), 2u);
    EXPECT_EQ(sets[1]->targets[0]->location().text().str(), "/one");
    EXPECT_EQ(sets[1]->targets[1]->location().text().str(), "/two");
}

// A filter that is not a pattern: the writer has no text for it.
struct every_item final : KT::Predicate<KT::FS::Item> {
    bool matches(const KT::FS::Item&) const override { return true; }
    const kestrune::u8string& text() const override { return name; }
    // A member, because text() returns a reference that has to stay valid after the call.
    kestrune::u8string name{"every item"};
};

TEST_F(SetFiles, WriterKeepsTextsExactlyAndWritesOnlyWhatItHas)
{
    auto set = std::make_shared<KT::BackupSet>(kestrune::u8string(set_id), KT::BackupOptions());
    // Texts that YAML would read differently if they were written plain: "key: value" would become
    // a map, "# not a comment" a comment, yes a truth value, 123 a number and ~ a null, and "
    // spaced " would lose its outer spaces.
    const std::vector<std::string> patterns = {
        "'quoted' \"twice\"", "key: value", "# not a comment", "{braced}", "a*star", "- dash", "Ünïcödé", "a\\\\b", "  spaced ",
        "yes", "123", "~",
    };
    for (const auto& p : patterns)
        set->addExclude(kestrune::u8string(p));
    // The expected view has no include line at all: a list whose single filter has no pattern text
    // leaves no trace in the file.
    set->includes.push_back(std::make_shared<every_item>());
    // A source may be read from another place than the one configured. The writer must take
    // configuredPath, which gives {uuid_a}/Projects; writing `path` would put the snapshot's
    // folder into the file. No voluuid is set, so none is expected, although the path lies on a
    // known volume.
    KT::backup::Source redirected;
    redirected.path = kestrune::u8string("/snapshot/somewhere/Projects");
    redirected.configuredPath = kestrune::u8string(dir / "Work/Projects");
    set->addSource(redirected);
    const std::string file = write_set("w.yml", KT::BackupConfig::emitYAML(set.get()));
    // The set has no target, and accordingly no store line is expected.
    std::vector<std::string> expected = {"sets.0.uuid=" + std::string(set_id)};
    for (std::size_t i = 0; i < patterns.size(); ++i)
        expected.push_back("sets.0.exclude." + std::to_string(i) + "=" + patterns[i]);
    expected.push_back("sets.0.source.0.path={" + std::string(uuid_a) + "}/Projects");
    EXPECT_EQ(python_view(file), expected);
    // Read back by our own reader: the same texts.
    const YAML::Node root = YAML::LoadFile(file);
    std::vector<std::string> read;
    for (const auto& p : root["sets"][0]["exclude"])
        read.push_back(p.as<std::string>());
    // as<std::string>() returns the characters of a scalar whether it was quoted or not, so this
    // compares the texts alone; the Python view above is what shows that yes and ~ stayed texts.
    EXPECT_EQ(read, patterns);
}

// --- malformed files ----------------------------------------------------------

TEST_F(SetFiles, MalformedFilesAreRefusedWholeNamingFileAndLine)
{
    // `line` counts from 1. `says` is a part of the message that must occur; an empty one is found
    // in whatever text is given, so those rows check the location alone.
    struct row {
        std::string text;
        int line;
        const char* says;
    };
    const std::string good = "  - {uuid: " + std::string(set_id) + ", from: /a, to: /b}\n";
    const std::vector<row> rows = {
        {"sets:\n" + good + "  - {from: [a\n", 4, ""},  // YAML that does not parse: where the parser gave up
        {"sets:\n" + good + "\tbad: tab\n", 3, ""},
        {"sets:\n  a: {from: /a, to: /b}\n", 2, "must be a list"},                     // a map for a list
        {"options: {twoWaySync: true}\nsets:\n" + good, 1, "must be a list"},
        {"sets:\n" + good + "  - uuid:\n    from: /a\n", 4, "must be a text"},      // null uuid
        {"sets:\n" + good + "  - {uuid: ../../etc, from: /a, to: /b}\n", 3, "not usable"},
        {"sets:\n" + good + "  - {uuid: a/b, from: /a, to: /b}\n", 3, "not usable"},
        {"sets:\n" + good + "  - {uuid: '..', from: /a, to: /b}\n", 3, "not usable"},
        {"sets:\n" + good + "  - {uuid: '', from: /a, to: /b}\n", 3, "not usable"},
        {"sets:\n" + good + "  - {uuid: [x], from: /a, to: /b}\n", 3, "must be a text"},
        {"options:\n  - twoWaySync: maybe\n", 2, "true or false"},
        {"options:\n  - hardErrorStop: [true]\n", 2, "true or false"},
        {"just a scalar\n", 1, "must be a map"},
        {"sets:\n  - just a set name\n", 2, "must be a map"},
        {"sets:\n  - from: /a\n    to: /b\n    include: [{x: 1}]\n", 4, "must be a text"},
        {"sets:\n  - from: /a\n    to: /b\n    source:\n      - plain\n", 5, "must be a map"},
        {"sets:\n  - from: /a\n    to: {where: /b}\n", 3, "must be a text"},
        {"sets:\n  - from: \"/a\\0b\"\n    to: /b\n", 2, "NUL"},
        {"sets:\n  - from: \"/a\xff\"\n    to: /b\n", 2, "UTF-8"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.text);
        const std::string file = write_set("bad-" + std::to_string(i) + ".yml", r.text);
        kt_test::trace_capture capture;
        EXPECT_TRUE(load(file).empty());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, KT::backup_config_error_domain);
        const std::string message = error->message.str();
        const std::string where = r.line > 0 ? file + ":" + std::to_string(r.line) + ":" : file + ":";
        // rfind with position 0 can match at the start alone, so this tests that the message
        // begins with "file:line:".
        EXPECT_EQ(message.rfind(where, 0), 0u) << message;
        EXPECT_NE(message.find(r.says), std::string::npos) << message;
        const auto records = capture.records(65405);
        ASSERT_FALSE(records.empty());
        // The failure must be the last thing traced, with the same message that the caller
        // receives.
        EXPECT_EQ(records.back().format, "load exception: %s");
        EXPECT_EQ(records.back().texts, (std::vector<std::string>{message}));
    }
}

// Keys the reader does not know are ignored at every level (a later version's
// file still loads), and each is traced with its line.
TEST_F(SetFiles, UnknownKeysAreIgnoredAndTracedWithTheirLine)
{
    // `sets` is how many sets must still load, and `line` is where the unknown key stands, counted
    // from 1.
    struct row {
        std::string text;
        std::size_t sets;
        std::string key;
        std::uint64_t line;
    };
    const std::string good = "  - {uuid: " + std::string(set_id) + ", from: /a, to: /b}\n";
    // The misspelt "exlude" shows the consequence of ignoring a key: its set still loads, giving
    // 2, but without that filter. The other rows put the unknown key at the top level, in a
    // source, in a store and in an options entry.
    const std::vector<row> rows = {
        {"sets:\n" + good + "unknown: 1\n", 1, "unknown", 3},
        {"sets:\n" + good + "  - {exlude: [x], from: /c, to: /d}\n", 2, "exlude", 3},
        {"sets:\n  - to: /b\n    source:\n      - {path: /a, volume: x}\n", 1, "volume", 4},
        {"sets:\n  - from: /a\n    store:\n      - {where: /b, wher: /c}\n", 1, "wher", 4},
        {"options:\n  - {twoWaySync: true, twoway: false}\nsets:\n" + good, 1, "twoway", 2},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.text);
        const std::string file = write_set("unknown-" + std::to_string(i) + ".yml", r.text);
        kt_test::trace_capture capture;
        const auto sets = load(file);
        // The streamed part is evaluated only when the expectation fails, so the null `error` of a
        // passing run is not dereferenced.
        EXPECT_FALSE(error) << error->message.str();
        EXPECT_EQ(sets.size(), r.sets);
        // Needed because the loop passes without a check when no record has the wanted format.
        bool traced = false;
        for (const auto& record : capture.records(65405))
            if (record.format == "unknown key '%s' in %s at line %d ignored") {
                EXPECT_EQ(record.texts.at(0), r.key);
                ASSERT_EQ(record.numbers.size(), 1u);
                EXPECT_EQ(record.numbers[0], r.line);
                traced = true;
            }
        EXPECT_TRUE(traced);
    }
}

TEST_F(SetFiles, EmptyAndSetlessDocumentsGiveNoSetsAndNoError)
{
    // These differ narrowly from files that are refused. A top-level list gives no sets while a
    // top-level scalar is an error; "sets: plain" is empty while a map under sets is an error; an
    // entry that is a list is skipped while a scalar entry is an error.
    const std::vector<std::string> texts = {"", "- a\n- b\n", "options: [{twoWaySync: true}]\n", "sets: []\n",
                                            "sets: plain\n", "sets:\n",
                                            "sets:\n  - [from, to]\n"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string file = write_set("empty-" + std::to_string(i) + ".yml", texts[i]);
        EXPECT_TRUE(load(file).empty()) << texts[i];
        EXPECT_FALSE(error) << texts[i] << ": " << error->message.str();
    }
}

TEST_F(SetFiles, OnlyYmlAndYamlFilesAreRead)
{
    const std::string body = "sets:\n  - {from: /a, to: /b}\n";
    // The extension is compared with case, so .YML does not count, and a file named just "yml" has
    // no extension.
    const std::pair<const char*, bool> names[] = {
        {"a.yml", true}, {"a.yaml", true}, {"a.YML", false}, {"a.Yaml", false}, {"a.txt", false}, {"yml", false},
    };
    for (const auto& [name, read] : names) {
        const std::string file = write_set(name, body);
        kt_test::trace_capture capture;
        EXPECT_EQ(load(file).size(), read ? 1u : 0u) << name;
        if (!read) {
            const auto records = capture.records(65405);
            // A file with another extension leaves two records, the second naming it as unknown.
            // It is passed over and not treated as malformed.
            ASSERT_EQ(records.size(), 2u) << name;
            EXPECT_EQ(records[1].format, "unknown file: %s");
        }
    }
}

TEST_F(SetFiles, UnsafeFilesAreRefusedToRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the ownership rules apply to a process running as root";
    const std::string body = "sets:\n  - {from: /a, to: /b}\n";
    const std::string owned = write_set("owned.yml", body);
    ASSERT_EQ(::chown(owned.c_str(), 4321, 4321), 0);
    // Mode 0666 is set by chmod because the umask may take bits away when a file is created.
    const std::string open = write_set("open.yml", body);
    ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
    const std::string target = write_set("target.yml", body);
    ASSERT_EQ(::symlink(target.c_str(), (dir / "Sets/link.yml").c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, so a reader that did not guard
    // against this would hang here instead of failing.
    ASSERT_EQ(::mkfifo((dir / "Sets/fifo.yml").c_str(), 0600), 0);
    // Here the file itself is a regular one and the folder leading to it is the link. The same
    // message is expected as for a linked file, so a check of the last path component alone would
    // not pass.
    ASSERT_EQ(::symlink((dir / "Sets").c_str(), (dir / "Linked").c_str()), 0);
    const std::pair<std::string, const char*> refused[] = {
        {owned, "owned by user 4321"},
        {open, "others may write it"},
        {dir / "Sets/link.yml", "Too many levels of symbolic links"},
        {dir / "Linked/target.yml", "Too many levels of symbolic links"},  // a link on the way
        {dir / "Sets/fifo.yml", "not a regular file"},
        {dir / "Sets/missing.yml", "No such file"},
    };
    for (const auto& [file, says] : refused) {
        EXPECT_TRUE(load(file).empty()) << file;
        ASSERT_TRUE(error) << file;
        EXPECT_NE(error->message.str().find(says), std::string::npos) << error->message.str();
        // These refusals concern the file as a whole, so the message starts with the path and a
        // colon, without a line number.
        EXPECT_EQ(error->message.str().rfind(file + ": ", 0), 0u) << error->message.str();
    }
    // Root's own file is read, and so is a group-writable one.
    EXPECT_EQ(load(target).size(), 1u);
    // Compared with the refused 0666, mode 0664 lacks just the write bit for others, so that bit
    // makes the difference here.
    ASSERT_EQ(::chmod(open.c_str(), 0664), 0);
    EXPECT_EQ(load(open).size(), 1u);
}

TEST_F(SetFiles, RootWorkingForAUserReadsThatUsersFilesAndRootsOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act for another user";
    const std::string body = "sets:\n  - {from: /a, to: /b}\n";
    const std::string mine = write_set("mine.yml", body);
    const std::string theirs = write_set("theirs.yml", body);
    const std::string roots = write_set("roots.yml", body);
    ASSERT_EQ(::chown(mine.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 5555, 5555), 0);
    struct row {
        std::string file;
        std::size_t sets;
    };
    // The file of user 4321 and root's own both load. The one of user 5555 does not, although the
    // effective user is root and could open it.
    const row rows[] = {{mine, 1}, {roots, 1}, {theirs, 0}};
    for (const auto& r : rows) {
        // Real user 4321, effective root: a set-uid program started by 4321.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The ids change in the child alone, so the test process stays root for the remaining
            // rows. Exit code 3 marks a failed change of ids, as distinct from 1 for a wrong
            // number of sets.
            if (::setresuid(4321, 0, 0) != 0)
                ::_exit(3);
            // The result goes back as an exit code, because a failed expectation recorded in the
            // child would not reach the parent. The child leaves through _exit, which runs no
            // destructors or exit handlers, so it does not clean up the fixture that the parent
            // still uses.
            const auto sets = KT::BackupConfig::load(r.file, KT::BackupConfig::identity());
            ::_exit(sets.size() == r.sets ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit status to read, so this must hold before
        // WEXITSTATUS is used.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << r.file;
    }
}

}  // namespace
