// Reading the install plan: missing parts and bad entries reject the plan
// with their fixed reasons; good entries give the owners, modes and paths
// that the system's own tools report.
#include "appframework/install_plan.h"
#include "appframework/tests/installer_test_support.h"
#include "platform/foundation/bundle.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

using namespace installer_test;

namespace {

// The message of the exception that reading raises; "" when none.
template <class Exception>
std::string raisedBy(const std::function<void()>& action) {
    // The catch order carries the meaning: the wanted type comes first, then any other
    // std::exception. Classes derived from the wanted type also land in the first handler, so
    // raisedBy<std::logic_error> accepts an std::invalid_argument too, and the text must tell them
    // apart.
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        // The prefix makes a wrong exception type fail the comparison even when its message is the
        // expected one, and it shows the message in the test output.
        return std::string("other exception: ") + e.what();
    }
    return "";
}

// The csv argument is left at false and user and group are empty, so a plan made from this entry
// needs neither a signature nor a named account.
ns::Dict goodEntry() { return installEntry("Contents/Resources/tool", "/usr/local/bin/tool", "755"); }

// The dictionary comes in by value and goes back without the key, so a case table can write the
// removal in place around goodEntry() or goodPlan().
ns::Dict without(ns::Dict dict, const char* key) {
    dict.remove(key);
    return dict;
}

// A plan whose parts are all good.
ns::Dict goodPlan() { return plan(ns::Array{goodEntry()}, ns::Array{uninstallEntry("/usr/local/bin/tool")}); }

// Picks one colon-separated field, counted from 0, of a getent line. In a passwd line
// "name:x:uid:gid:comment:home:shell" field 2 is the number and field 5 the home folder; in a
// group line field 2 is the group number.
std::string getent(const std::string& database, const std::string& key, int field) {
    const std::string line = trimmed(run("getent " + database + " " + quote(key)).output);
    std::vector<std::string> fields;
    std::string current;
    for (char c : line) {
        if (c == ':') {
            fields.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last field has no colon after it, so the loop leaves it in current. For an empty line
    // this push still gives one empty field.
    fields.push_back(current);
    // A line that is too short gives "", the same as an empty field. Callers therefore assert that
    // the result is not empty before they compare with it.
    return field < static_cast<int>(fields.size()) ? fields[static_cast<std::size_t>(field)] : "";
}

} // namespace

// ---- the plan ---------------------------------------------------------------------

struct PlanCase {
    const char* name;
    // A function rather than a value, so that each plan is built when its case runs. The optional
    // lets the first case pass no plan at all.
    std::function<std::optional<ns::Dict>()> make;
    const char* reason;
};

TEST(InstallPlanReading, MissingPartsRejectThePlanWithTheirNumbers) {
    // Each row spoils one part of an otherwise readable plan, so the reason can come from that
    // part alone. The row that lacks Uninstall keeps a good install part, which shows that reading
    // gets past the install half before it gives up.
    const PlanCase cases[] = {
        {"no plan at all", [] { return std::optional<ns::Dict>(); }, "nil @ 132!"},
        {"no Install", [] { return std::optional<ns::Dict>(without(goodPlan(), KTInstallBOMInstallKey)); },
         "nil @ 132!"},
        {"Install not a dictionary",
         [] {
             ns::Dict p = goodPlan();
             p.set(KTInstallBOMInstallKey, "x");
             return std::optional<ns::Dict>(p);
         },
         "nil @ 132!"},
        {"no install Resources",
         [] {
             ns::Dict p = goodPlan();
             // Install is a dictionary here, but holds just the force-clean flag. That gets past
             // the check for a dictionary and reaches the one for Resources.
             p.set(KTInstallBOMInstallKey, ns::Dict{{KTInstallBOMForceCleanKey, true}});
             return std::optional<ns::Dict>(p);
         },
         "nil @ 145!"},
        {"an install entry that is no dictionary",
         [] { return std::optional<ns::Dict>(plan(ns::Array{goodEntry(), "entry"}, ns::Array{})); }, "nil @ 150!"},
        {"no Uninstall although the install part is good",
         [] { return std::optional<ns::Dict>(without(goodPlan(), KTInstallBOMUninstallKey)); }, "nil @ 156!"},
        {"no uninstall Resources",
         [] {
             ns::Dict p = goodPlan();
             p.set(KTInstallBOMUninstallKey, ns::Dict{});
             return std::optional<ns::Dict>(p);
         },
         "nil @ 159!"},
        {"an uninstall entry that is no dictionary",
         [] { return std::optional<ns::Dict>(plan(ns::Array{goodEntry()}, ns::Array{ns::Array{}})); },
         "nil @ 164!"},
        {"an install entry without CSV",
         [] {
             // The entry is a dictionary, so the plan's own checks accept it. The reason comes
             // from reading the entry, and the plan reader has to pass it on unchanged.
             return std::optional<ns::Dict>(plan(ns::Array{without(goodEntry(), KTInstallResourceCSVKey)}, ns::Array{}));
         },
         "nil @ 317!"},
        {"an uninstall entry without Path",
         [] { return std::optional<ns::Dict>(plan(ns::Array{}, ns::Array{ns::Dict{{"IgnoreForced", true}}})); },
         "nil @ 377!"},
    };
    // The seam puts its callbacks in place when constructed and takes them out when destroyed. It
    // has to be in scope before the first reading and stay there until the last.
    SignatureSeam seam;
    for (const auto& c : cases) {
        EXPECT_EQ(raisedBy<std::invalid_argument>([&] { KTInstallBOM::BOMWithDictionary(c.make(), "/bundle"); }),
                  c.reason)
            << c.name;
    }
}

TEST(InstallPlanReading, AFilterThatRefusesAnEntryRejectsThePlan) {
    SignatureSeam seam;
    int seen = 0;
    const auto reason = raisedBy<std::invalid_argument>([&] {
        // A refusal gives the same reason as an install entry that is no dictionary. The filter's
        // return type is written out because std::nullopt alone would not make the lambda return
        // an optional dictionary.
        KTInstallBOM::BOMWithDictionary(goodPlan(), "/bundle", [&](const ns::Dict&) -> std::optional<ns::Dict> {
            ++seen;
            return std::nullopt;
        });
    });
    EXPECT_EQ(reason, "nil @ 150!");
    // goodPlan() holds one install and one uninstall entry. A count of 1 shows that the refusal
    // ends the reading before a second entry reaches the filter.
    EXPECT_EQ(seen, 1);
}

TEST(InstallPlanReading, AGoodPlanKeepsItsEntriesInOrder) {
    SignatureSeam seam;
    // The three install entries differ in shape: the first has no source, the second has both
    // ends, and the third has an empty destination. Mixing them shows that an entry lacking one
    // end keeps its place in the list.
    ns::Dict p = plan(ns::Array{installEntry("", "/opt/kestrune", "755"), installEntry("a/one", "/opt/kestrune/one", "644"),
                                installEntry("b/two", "", "600")},
                      ns::Array{uninstallEntry("/opt/kestrune/one", true), uninstallEntry("/opt/kestrune")}, true,
                      "/usr/local//bin/");
    auto bom = KTInstallBOM::BOMWithDictionary(p, "/bundles/Velmora.app");
    // ASSERT rather than EXPECT, because the lines below dereference the pointer. The size checks
    // further down guard the indexing in the same way.
    ASSERT_TRUE(bom);
    EXPECT_TRUE(bom->forceCleanInstall());
    // The plan says "/usr/local//bin/"; the doubled and the trailing slash are gone once it is
    // read.
    EXPECT_EQ(bom->defaultLocation(), std::optional<std::string>("/usr/local/bin"));
    ASSERT_EQ(bom->installResources().size(), 3u);
    EXPECT_EQ(bom->installResources()[0]->from(), std::nullopt);
    EXPECT_EQ(bom->installResources()[0]->to(), std::optional<std::string>("/opt/kestrune"));
    EXPECT_EQ(bom->installResources()[1]->from(), std::optional<std::string>("/bundles/Velmora.app/a/one"));
    EXPECT_EQ(bom->installResources()[1]->fromRelativePath(), std::optional<std::string>("a/one"));
    EXPECT_EQ(bom->installResources()[2]->to(), std::nullopt);
    ASSERT_EQ(bom->uninstallResources().size(), 2u);
    // The file comes before the folder that holds it, as the plan lists them. Sorting by path
    // would swap the two and fail here.
    EXPECT_EQ(bom->uninstallResources()[0]->path(), "/opt/kestrune/one");
    EXPECT_TRUE(bom->uninstallResources()[0]->ignoreForcedClean());
    EXPECT_EQ(bom->uninstallResources()[1]->path(), "/opt/kestrune");
    EXPECT_FALSE(bom->uninstallResources()[1]->ignoreForcedClean());
}

TEST(InstallPlanReading, DefaultLocationAbsentEmptyOrEscaping) {
    SignatureSeam seam;
    auto absent = KTInstallBOM::BOMWithDictionary(goodPlan(), "/b");
    EXPECT_EQ(absent->defaultLocation(), std::nullopt);
    EXPECT_FALSE(absent->forceCleanInstall());
    ns::Dict empty = goodPlan();
    // plan() leaves the key out when the location is empty, so an empty string can only be tested
    // by setting it by hand. The changed Install dictionary must then be put back into the plan.
    ns::Dict install = *empty.dict(KTInstallBOMInstallKey);
    install.set(KTInstallBOMDefaultLocationKey, "");
    empty.set(KTInstallBOMInstallKey, install);
    EXPECT_EQ(KTInstallBOM::BOMWithDictionary(empty, "/b")->defaultLocation(), std::nullopt);
    // One relative path and two that climb above the root. In "/usr/../../etc" the first ".."
    // returns to the root and the second would leave it, so the path is refused although it begins
    // inside.
    for (const char* bad : {"usr/local/bin", "/../etc", "/usr/../../etc"}) {
        ns::Dict p = goodPlan();
        ns::Dict in = *p.dict(KTInstallBOMInstallKey);
        in.set(KTInstallBOMDefaultLocationKey, bad);
        p.set(KTInstallBOMInstallKey, in);
        EXPECT_EQ(raisedBy<std::invalid_argument>([&] { KTInstallBOM::BOMWithDictionary(p, "/b"); }),
                  "Invalid resource destination.")
            << bad;
    }
}

// ---- install entries --------------------------------------------------------------------

struct EntryCase {
    const char* name;
    // Called twice for each case, once for the entry alone and once for the entry inside a plan,
    // so each reading gets a freshly built dictionary.
    std::function<ns::Dict()> make;
    const char* reason;
};

TEST(InstallResourceReading, BadEntriesRaiseTheirReasons) {
    // The entry holding just From shows that a missing CSV is reported before the other missing
    // keys. "Contents/Resources/.." is refused although it stays below the root, so a source may
    // not end in a parent step. For masks, 758 fails on the digit 8, and 17777 is octal but larger
    // than 7777.
    const EntryCase cases[] = {
        {"no CSV", [] { return without(goodEntry(), KTInstallResourceCSVKey); }, "nil @ 317!"},
        {"no CSV, nothing else either", [] { return ns::Dict{{"From", "x"}}; }, "nil @ 317!"},
        {"no To", [] { return without(goodEntry(), KTInstallResourceToKey); }, "nil @ 339!"},
        {"no User", [] { return without(goodEntry(), KTInstallResourceUserKey); }, "nil @ 352!"},
        {"no Group", [] { return without(goodEntry(), KTInstallResourceGroupKey); }, "nil @ 356!"},
        {"no Mask", [] { return without(goodEntry(), KTInstallResourceMaskKey); }, "nil @ 360!"},
        {"absolute From", [] { return installEntry("/etc/shadow", "/x", "644"); }, "nil @ 327!"},
        {"From climbing out of the root", [] { return installEntry("../../etc/shadow", "/x", "644"); }, "nil @ 327!"},
        {"From climbing out later", [] { return installEntry("Contents/../../x", "/x", "644"); }, "nil @ 327!"},
        {"From naming a parent", [] { return installEntry("Contents/Resources/..", "", "755"); }, "nil @ 327!"},
        {"relative To", [] { return installEntry("t", "Library/Foo", "755"); }, "Invalid resource destination."},
        {"To without leading slash", [] { return installEntry("t", "usr/local/bin", "755"); },
         "Invalid resource destination."},
        {"To climbing above the root", [] { return installEntry("t", "/../etc/passwd", "644"); },
         "Invalid resource destination."},
        {"To climbing above the root later", [] { return installEntry("t", "/usr/../../etc", "644"); },
         "Invalid resource destination."},
        {"unknown user", [] { return installEntry("t", "/x", "755", false, "no-such-user-velmora"); },
         "Unknown user name: no-such-user-velmora"},
        {"unknown group", [] { return installEntry("t", "/x", "755", false, "", "no-such-group-velmora"); },
         "Unknown group name: no-such-group-velmora"},
        {"mask with a non-octal digit", [] { return installEntry("t", "/x", "758"); }, "Invalid resource mask."},
        {"mask that is not a number", [] { return installEntry("t", "/x", "rwx"); }, "Invalid resource mask."},
        {"empty mask", [] { return installEntry("t", "/x", ""); }, "Invalid resource mask."},
        {"mask beyond the permission bits", [] { return installEntry("t", "/x", "17777"); }, "Invalid resource mask."},
        {"To of the wrong kind",
         [] {
             ns::Dict e = goodEntry();
             e.set(KTInstallResourceToKey, 5);
             return e;
         },
         "Invalid resource entry."},
        {"Mask of the wrong kind",
         [] {
             ns::Dict e = goodEntry();
             // The number 755 in place of the string "755". A value of the wrong kind has its own
             // reason, distinct from a missing key and from a mask that cannot be read.
             e.set(KTInstallResourceMaskKey, 755);
             return e;
         },
         "Invalid resource entry."},
    };
    SignatureSeam seam;
    for (const auto& c : cases) {
        EXPECT_EQ(raisedBy<std::invalid_argument>(
                      [&] { KTInstallResource::installResourceWithDictionary(c.make(), "/bundle"); }),
                  c.reason)
            << c.name;
        // One bad entry rejects a plan whose other entries are good.
        EXPECT_EQ(raisedBy<std::invalid_argument>([&] {
                      // The good entry stands first, so the reader has already accepted one entry
                      // when it meets the bad one. The reason must still be that of the bad entry,
                      // word for word.
                      KTInstallBOM::BOMWithDictionary(plan(ns::Array{goodEntry(), c.make()}, ns::Array{}), "/bundle");
                  }),
                  c.reason)
            << c.name;
    }
}

TEST(InstallResourceReading, MaskIsReadAsOctal) {
    struct {
        const char* text;
        // The expected values are octal literals, hence the leading 0 in the source. Leading zeros
        // in the text change nothing, as "0644" and "000600" show, and 7777 is the largest value
        // in this table.
        mode_t mode;
    } const cases[] = {{"755", 0755}, {"4755", 04755}, {"0644", 0644}, {"0", 0}, {"7777", 07777}, {"000600", 0600}};
    SignatureSeam seam;
    for (const auto& c : cases) {
        auto r = KTInstallResource::installResourceWithDictionary(installEntry("", "/x", c.text), "/b");
        EXPECT_EQ(r->mask(), c.mode) << c.text;
    }
    // Checked once in decimal, so that the result does not rest on octal literals: 7*64 + 5*8 + 5
    // = 493. Reading the text as decimal would give 755.
    EXPECT_EQ(KTInstallResource::installResourceWithDictionary(installEntry("", "/x", "755"), "/b")->mask(), 493u);
}

TEST(InstallResourceReading, DestinationIsStandardised) {
    struct {
        const char* to;
        // Empty optional for an empty To: the entry is accepted and simply has no destination. In
        // "/a/b/c/../../d" the two parent steps remove c and then b, which leaves "/a/d".
        std::optional<std::string> expected;
    } const cases[] = {
        {"", std::nullopt},
        {"/usr/local/bin", "/usr/local/bin"},
        {"/usr//local/./bin/", "/usr/local/bin"},
        {"/usr/local/../lib/x", "/usr/lib/x"},
        {"/a/b/c/../../d", "/a/d"},
        {"/", "/"},
    };
    SignatureSeam seam;
    for (const auto& c : cases) {
        auto r = KTInstallResource::installResourceWithDictionary(installEntry("", c.to, "755"), "/b");
        EXPECT_EQ(r->to(), c.expected) << c.to;
    }
}

TEST(InstallResourceReading, SourcesAreBelowTheResourceRoot) {
    struct {
        const char* from;
        // The root "/b" is put in front and the rest tidied, so "." gives the root itself. "..."
        // is an ordinary file name and must not be taken for a parent step.
        const char* expected;
    } const cases[] = {
        {"Contents/MacOS/tool", "/b/Contents/MacOS/tool"},
        {"Contents/./MacOS//tool/", "/b/Contents/MacOS/tool"},
        {"Contents/Resources/Payload/.", "/b/Contents/Resources/Payload"},
        {"./Contents", "/b/Contents"},
        {".", "/b"},
        {"...", "/b/..."},
    };
    SignatureSeam seam;
    for (const auto& c : cases) {
        auto r = KTInstallResource::installResourceWithDictionary(installEntry(c.from, "/x", "755"), "/b");
        EXPECT_EQ(r->from(), std::optional<std::string>(c.expected)) << c.from;
        // The relative path is kept exactly as the plan wrote it, with its "./" and doubled
        // slashes; only from() is tidied. Code that compares the two has to allow for this.
        EXPECT_EQ(r->fromRelativePath(), std::optional<std::string>(c.from)) << c.from;
    }
}

TEST(InstallResourceReading, OwnersComeFromTheUserAndGroupDatabases) {
    SignatureSeam seam;
    auto empty = KTInstallResource::installResourceWithDictionary(installEntry("", "/x", "755"), "/b");
    // An empty User or Group means the effective ids of the running process, so the test holds
    // under whichever account runs it.
    EXPECT_EQ(empty->uid(), geteuid());
    EXPECT_EQ(empty->gid(), getegid());

    // The names and numbers as getent reports them.
    for (const char* user : {"root", "nobody"}) {
        const std::string uid = getent("passwd", user, 2);
        // Stops with the account's name if the system does not have it, rather than going on to
        // compare with an empty string.
        ASSERT_FALSE(uid.empty()) << user;
        auto r = KTInstallResource::installResourceWithDictionary(installEntry("", "/x", "755", false, user), "/b");
        EXPECT_EQ(std::to_string(r->uid()), uid) << user;
        // Naming a user leaves the group at the process's own. The group of that user's passwd
        // entry is not taken over; the group loop below checks the reverse.
        EXPECT_EQ(r->gid(), getegid()) << user;
    }
    for (const char* group : {"root", "nogroup"}) {
        const std::string gid = getent("group", group, 2);
        ASSERT_FALSE(gid.empty()) << group;
        auto r = KTInstallResource::installResourceWithDictionary(installEntry("", "/x", "755", false, "", group), "/b");
        EXPECT_EQ(std::to_string(r->gid()), gid) << group;
        EXPECT_EQ(r->uid(), geteuid()) << group;
    }
}

TEST(InstallResourceReading, AnEntryWithoutSourceHasNoIdentity) {
    SignatureSeam seam;
    // installEntry() leaves From out when it is empty, so the nullptr round tests a missing key.
    // The "" round adds the key by hand with an empty string, and both must read the same.
    for (const char* from : std::initializer_list<const char*>{"", nullptr}) {
        ns::Dict e = installEntry("", "/x", "755", true);
        if (from != nullptr) {
            e.set(KTInstallResourceFromKey, from);
        }
        auto r = KTInstallResource::installResourceWithDictionary(e, "/b");
        EXPECT_EQ(r->from(), std::nullopt);
        EXPECT_EQ(r->expectedID(), 0u);
        EXPECT_EQ(r->uniqueResourceIdentifier(), 0u);
        // Starts with an error already set, so that the emptiness check below proves that a
        // successful validation clears it.
        ns::Error error = ns::Error::posix(5);
        EXPECT_TRUE(r->validateAndReturnError(&error));
        EXPECT_TRUE(error.empty());
    }
    // Both entries ask for a signature check through csv, yet with no source there is nothing to
    // check and the seam records no path.
    EXPECT_TRUE(seam.checked().empty());
}

// ---- uninstall entries -----------------------------------------------------------------

TEST(UninstallResourceReading, PathsAndTheirReasons) {
    // getent accepts a number as the passwd key, so the home folder comes from the account
    // database rather than from the HOME variable.
    const std::string home = getent("passwd", std::to_string(geteuid()), 5);
    ASSERT_FALSE(home.empty());
    // "~/a/../b" becomes the home folder plus "/b". In these cases the tilde stands for the home
    // folder when a slash follows it directly; "~Library" and "~other/x" are refused, and no other
    // user's home is looked up.
    struct {
        const char* path;
        std::string expected; // "" : raises
        const char* reason;
    } const cases[] = {
        {"/Library/Foo", "/Library/Foo", ""},
        {"/opt//kestrune/./Velmora/", "/opt/kestrune/Velmora", ""},
        {"~/Library/Foo", home + "/Library/Foo", ""},
        {"~/a/../b", home + "/b", ""},
        {"Library/Foo", "", "Invalid resource path."},
        {"~Library", "", "Invalid resource path."},
        {"~other/x", "", "Invalid resource path."},
        {"", "", "Invalid resource path."},
        {"/../etc", "", "Invalid resource path."},
        {"/a/../../etc", "", "Invalid resource path."},
    };
    for (const auto& c : cases) {
        const ns::Dict entry = uninstallEntry(c.path);
        if (c.expected.empty()) {
            EXPECT_EQ(raisedBy<std::invalid_argument>([&] { KTInstallResource::uninstallResourceWithDictionary(entry); }),
                      c.reason)
                << c.path;
        } else {
            auto r = KTInstallResource::uninstallResourceWithDictionary(entry);
            EXPECT_EQ(r->path(), c.expected) << c.path;
        }
    }
}

TEST(UninstallResourceReading, IgnoreForcedDefaultsToFalse) {
    // Built by hand because uninstallEntry() writes the ignore-forced key even when it is false,
    // and this case needs the key to be absent.
    auto plain = KTInstallResource::uninstallResourceWithDictionary(ns::Dict{{KTUninstallResourcePathKey, "/x"}});
    EXPECT_FALSE(plain->ignoreForcedClean());
    auto marked = KTInstallResource::uninstallResourceWithDictionary(uninstallEntry("/x", true));
    EXPECT_TRUE(marked->ignoreForcedClean());
    EXPECT_EQ(raisedBy<std::invalid_argument>(
                  [] { KTInstallResource::uninstallResourceWithDictionary(ns::Dict{{KTUninstallResourcePathKey, 3}}); }),
              "Invalid resource entry.");
}

// ---- paths and URL strings -------------------------------------------------------------

TEST(InstallPlanPaths, StandardisedPaths) {
    struct {
        const char* in;
        // No value means that the path climbs above where it starts, for relative paths as well.
        // In "a/../.." the first ".." cancels a and the second has nothing left to remove, while
        // "a/b/.." still leaves "a".
        std::optional<std::string> out;
    } const cases[] = {
        {"/", "/"},           {"//", "/"},          {"/a/./b//c/", "/a/b/c"}, {"/a/..", "/"},
        {"/..", std::nullopt}, {"a/../..", std::nullopt}, {"a/b/..", "a"}, {"/a/b/../../..", std::nullopt},
        {"/a/...", "/a/..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KTStandardizedPath(c.in), c.out) << c.in;
    }
}

TEST(InstallPlanPaths, FileURLStrings) {
    EXPECT_EQ(KTFileURLString("/usr/local/bin"), "file:///usr/local/bin");
    EXPECT_EQ(KTFileURLString("/Applications/Velmora.app", true), "file:///Applications/Velmora.app/");
    // The second argument asks for a trailing slash. A path that already ends in one does not get
    // another.
    EXPECT_EQ(KTFileURLString("/x/", true), "file:///x/");
    // A bare "#" would begin a fragment, "?" a query, and "%" an escape, so all three are encoded
    // along with the space. The slashes between folders stay.
    EXPECT_EQ(KTFileURLString("/a b/c#d?e%f"), "file:///a%20b/c%23d%3Fe%25f");
    // A character outside ASCII is encoded byte by byte from its UTF-8 form, with capital hex
    // digits.
    EXPECT_EQ(KTFileURLString("/caf\xc3\xa9"), "file:///caf%C3%A9");
}

// ---- identities and validation ---------------------------------------------------------

TEST(InstallResourceIdentity, IdentityIsDeviceShiftedXorInode) {
    ScratchFolder dir;
    writeFile(dir / "Contents/Resources/tool", "#!/bin/sh\n", 0755);
    makeFolders(dir / "Contents/Resources/folder");
    SignatureSeam seam;
    for (const char* from : {"Contents/Resources/tool", "Contents/Resources/folder"}) {
        auto r = KTInstallResource::installResourceWithDictionary(installEntry(from, "/x", "755"), dir.path());
        // The device number goes into the upper 32 bits and is XORed with the inode. Device 2049
        // and inode 5 give 2049 * 4294967296 + 5 = 8800387989509.
        const std::uint64_t expected = identityFromStat(dir / from);
        // identityFromStat() gives 0 when stat prints no numbers, and 0 is also what an entry with
        // a missing source reports. Without this check two failures could pass as a match.
        EXPECT_NE(expected, 0u);
        EXPECT_EQ(r->uniqueResourceIdentifier(), expected) << from;
        EXPECT_EQ(r->expectedID(), expected) << from;
    }
    // A source that does not exist is no reading error when csv is off. It gets identity 0 and
    // fails validation, unlike an entry without any source, which validates.
    auto missing = KTInstallResource::installResourceWithDictionary(installEntry("nothing", "/x", "755"), dir.path());
    EXPECT_EQ(missing->uniqueResourceIdentifier(), 0u);
    EXPECT_EQ(missing->expectedID(), 0u);
    EXPECT_FALSE(missing->validateAndReturnError());
}

TEST(InstallResourceIdentity, ValidationFailsOnceTheSourceIsNoLongerTheSameFile) {
    struct Change {
        const char* name;
        std::function<void(const std::string& source, const std::string& dir)> apply;
        bool stillValid;
    } const changes[] = {
        {"unchanged", [](const std::string&, const std::string&) {}, true},
        {"contents rewritten in place", [](const std::string& s, const std::string&) { writeFile(s, "other"); }, true},
        {"replaced by a new file (new inode)",
         [](const std::string& s, const std::string& dir) {
             // The new file is made while the old one still exists, so the two cannot share an
             // inode number. Deleting first could let the file system hand out the same number
             // again. The text is equal on purpose: the identity decides, not the contents.
             writeFile(dir + "/new", "same text");
             // An ASSERT inside a lambda leaves just the lambda, not the test. It also needs a
             // lambda that returns nothing.
             ASSERT_EQ(::rename((dir + "/new").c_str(), s.c_str()), 0);
         },
         false},
        {"replaced by a symbolic link to the moved original",
         [](const std::string& s, const std::string& dir) {
             ASSERT_EQ(::rename(s.c_str(), (dir + "/moved").c_str()), 0);
             // Following this link would lead to the original inode and the identity would match.
             // The case fails validation only if the link itself is looked at.
             ASSERT_EQ(::symlink((dir + "/moved").c_str(), s.c_str()), 0);
         },
         false},
        {"removed", [](const std::string& s, const std::string&) { ::unlink(s.c_str()); }, false},
    };
    SignatureSeam seam;
    for (const auto& change : changes) {
        // A new folder for each case, since the changes move, replace or delete files that the
        // next case would need.
        ScratchFolder dir;
        const std::string source = dir / "bundle/tool";
        writeFile(source, "same text");
        // Reading records the identity, so it has to come before the change is applied; read
        // afterwards, the replacement would count as the original.
        auto r = KTInstallResource::installResourceWithDictionary(installEntry("tool", "/x", "755"), dir / "bundle");
        change.apply(source, dir.path());
        ns::Error error = ns::Error::posix(99);
        EXPECT_EQ(r->validateAndReturnError(&error), change.stillValid) << change.name;
        if (change.stillValid) {
            EXPECT_TRUE(error.empty()) << change.name;
        } else {
            // Every change reports EPERM, even the removed file, so callers cannot tell a missing
            // source from a replaced one by the code.
            EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, EPERM)) << change.name << " " << error.description();
            EXPECT_EQ(error.userInfo().string(NSURLErrorFailingURLStringErrorKey),
                      std::optional<std::string>(KTFileURLString(source)))
                << change.name;
        }
    }
}

TEST(InstallResourceIdentity, ASourceThatIsALinkFromTheStartNeverValidates) {
    ScratchFolder dir;
    writeFile(dir / "real", "x");
    makeFolders(dir / "bundle");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "bundle/tool").c_str()), 0);
    SignatureSeam seam;
    auto r = KTInstallResource::installResourceWithDictionary(installEntry("tool", "/x", "755"), dir / "bundle");
    // stat without -L describes the link and not its target. The recorded identity therefore
    // matches the link, and validation below still refuses it: a symbolic link is not accepted as
    // a source even when nothing has changed since reading.
    EXPECT_EQ(r->expectedID(), identityFromStat(dir / "bundle/tool")); // the link's own identity
    ns::Error error;
    EXPECT_FALSE(r->validateAndReturnError(&error));
    EXPECT_EQ(error.code(), EPERM);
}

TEST(InstallResourceIdentity, EqualityFollowsTheSource) {
    SignatureSeam seam;
    auto a = KTInstallResource::installResourceWithDictionary(installEntry("t", "/x", "755"), "/b");
    // Differs from a in destination, mask and user but shares the source, and must still compare
    // equal. Equal resources must also have equal hashes, or hashed containers would keep both.
    auto b = KTInstallResource::installResourceWithDictionary(installEntry("t", "/y", "700", false, "root"), "/b");
    auto c = KTInstallResource::installResourceWithDictionary(installEntry("u", "/x", "755"), "/b");
    EXPECT_TRUE(*a == *b);
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(*a == *c);
}

// ---- signature checks while reading ----------------------------------------------------

TEST(InstallResourceSignature, CSVSourcesAreCheckedUnlessMinimalSystem) {
    ScratchFolder dir;
    writeFile(dir / "b/tool", "x");
    const std::string source = dir / "b/tool";
    struct {
        const char* name;
        bool csv;
        bool minimal;
        bool always;
        // Puts the source on the seam's rejected list. In the rows that expect no check it is set
        // as well, so acceptance there proves that the check was skipped and not that it passed.
        bool rejected;
        bool expectCheck;
        const char* reason; // "" : accepted
    } const cases[] = {
        {"CSV, signed", true, false, false, false, true, ""},
        {"CSV, not signed", true, false, false, true, true, "Bad resource."},
        {"no CSV, not signed", false, false, false, true, false, ""},
        {"CSV in a minimal system", true, true, false, true, false, ""},
        {"CSV in a minimal system, helper build", true, true, true, true, true, "Bad resource."},
    };
    for (const auto& c : cases) {
        SignatureSeam seam;
        seam.minimalSystem = c.minimal;
        // Must follow the seam, whose constructor sets this switch back to false. Set any earlier,
        // the last row would run as an ordinary minimal system and accept the source.
        KTInstallVerification::setVerifiesInMinimalSystem(c.always);
        if (c.rejected) {
            seam.rejected.push_back(source);
        }
        const auto reason = raisedBy<std::logic_error>(
            [&] { KTInstallResource::installResourceWithDictionary(installEntry("tool", "/x", "755", c.csv), dir / "b"); });
        EXPECT_EQ(reason, c.reason) << c.name;
        // Compares the whole list, so a second check of the same source would fail the case too.
        EXPECT_EQ(seam.checked(), c.expectCheck ? std::vector<std::string>{source} : std::vector<std::string>{})
            << c.name;
    }
}

TEST(InstallResourceSignature, ASourceSwappedDuringTheCheckIsABadResource) {
    ScratchFolder dir;
    writeFile(dir / "b/tool", "signed");
    SignatureSeam seam;
    // The seam runs this while it holds its mutex, so the callback must not call checked() or
    // contentChecked(), which lock the same mutex.
    seam.onCheck = [&](const std::string& path) {
        // The rejected list is empty, so the check itself reports success. The refusal has to come
        // from noticing that the name now leads to another file than the one being checked.
        writeFile(dir / "swap", "unsigned");
        ::rename((dir / "swap").c_str(), path.c_str());
    };
    EXPECT_EQ(raisedBy<std::logic_error>([&] {
                  KTInstallResource::installResourceWithDictionary(installEntry("tool", "/x", "755", true), dir / "b");
              }),
              "Bad resource.");
}

// ---- the plan file and the bundle --------------------------------------------------------

class InstallPlanFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The bundle starts without a plan. Each test writes its own, which lets the first one
        // look for a plan before there is one.
        writeFile(dir / "Velmora.app/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.kestrunelabs.Velmora</string></dict></plist>\n");
        writeFile(dir / "Velmora.app/Contents/MacOS/tool", "tool", 0755);
    }
    std::string bomPath() const { return dir / "Velmora.app/Contents/Resources/BOM.plist"; }
    std::shared_ptr<ns::Bundle> bundle() const { return ns::Bundle::bundleWithPath(dir / "Velmora.app"); }

    ScratchFolder dir;
    // As a member, the seam is already in force when SetUp() runs and stays so for the whole test.
    // The tests of this fixture need none of their own.
    SignatureSeam seam;
};

TEST_F(InstallPlanFile, ReadsTheTopLevelPlanOnly) {
    EXPECT_EQ(KTInstallBOM::BOMURLForBundle(*bundle()), std::nullopt);
    // A localised copy is not the plan.
    writeFile(dir / "Velmora.app/Contents/Resources/en.lproj/BOM.plist", "<plist><dict/></plist>");
    EXPECT_EQ(KTInstallBOM::BOMURLForBundle(*bundle()), std::nullopt);
    EXPECT_EQ(KTInstallBOM::BOMDictionaryWithBundle(*bundle()), std::nullopt);
    // A bundle without a plan gives the same reason as passing no dictionary to BOMWithDictionary.
    EXPECT_EQ(raisedBy<std::invalid_argument>([&] { KTInstallBOM::BOMWithBundle(*bundle()); }), "nil @ 132!");

    // Written by hand, so that the reader is checked against plain XML.
    writeFile(bomPath(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>Install</key><dict><key>Resources</key><array><dict>"
              "<key>CSV</key><true/><key>From</key><string>Contents/MacOS/tool</string>"
              "<key>To</key><string>/usr/local/bin/tool</string><key>User</key><string></string>"
              "<key>Group</key><string></string><key>Mask</key><string>750</string></dict></array></dict>"
              "<key>Uninstall</key><dict><key>Resources</key><array><dict><key>Path</key>"
              "<string>/usr/local/bin/tool</string></dict></array></dict></dict></plist>\n");
    EXPECT_EQ(KTInstallBOM::BOMURLForBundle(*bundle()), std::optional<std::string>(bomPath()));
    auto bom = KTInstallBOM::BOMWithBundle(*bundle());
    ASSERT_EQ(bom->installResources().size(), 1u);
    const auto& entry = *bom->installResources()[0];
    EXPECT_EQ(entry.from(), std::optional<std::string>(dir / "Velmora.app/Contents/MacOS/tool"));
    EXPECT_EQ(entry.mask(), 0750u);
    EXPECT_EQ(entry.expectedID(), identityFromStat(dir / "Velmora.app/Contents/MacOS/tool"));
    // The plan sets CSV, so reading through the bundle checks the source once, under its full
    // path.
    EXPECT_EQ(seam.checked(), std::vector<std::string>{dir / "Velmora.app/Contents/MacOS/tool"});
    EXPECT_TRUE(entry.validateAndReturnError());
}

TEST_F(InstallPlanFile, InformationOnlyPlansCheckNothingAndNeverValidate) {
    writePlan(bomPath(), plan(ns::Array{installEntry("Contents/MacOS/tool", "/usr/local/bin/tool", "755", true)},
                              ns::Array{}));
    // Rejected on purpose: if the information-only reading did check the source, it would fail
    // here instead of returning a plan.
    seam.rejected.push_back(dir / "Velmora.app/Contents/MacOS/tool");
    auto info = KTInstallBOM::BOMInfoWithBundle(*bundle());
    ASSERT_EQ(info->installResources().size(), 1u);
    EXPECT_TRUE(seam.checked().empty());
    EXPECT_EQ(info->installResources()[0]->expectedID(), 0u);
    // The tool exists and is unchanged, but no identity was recorded for it. Entries read for
    // information therefore cannot pass the validation that guards an install.
    EXPECT_FALSE(info->installResources()[0]->validateAndReturnError());
    // The same plan read for installing checks the source and refuses it.
    EXPECT_EQ(raisedBy<std::logic_error>([&] { KTInstallBOM::BOMWithBundle(*bundle()); }), "Bad resource.");
}

TEST_F(InstallPlanFile, PlansThatAreNotReadAtAll) {
    // A code of 0 asks only that some error is set. The link leads to a good plan, so nothing but
    // the link itself can be the cause. Opening a FIFO for reading normally waits for a writer,
    // and there is none here, so a reader that waits would hang this test.
    struct {
        const char* name;
        std::function<void(const std::string& bom, const std::string& dir)> make;
        int code; // of the reading error
    } const cases[] = {
        {"a symbolic link to a good plan",
         [](const std::string& bom, const std::string& d) {
             writePlan(d + "/elsewhere.plist", goodPlan());
             ASSERT_EQ(::symlink((d + "/elsewhere.plist").c_str(), bom.c_str()), 0);
         },
         ELOOP},
        {"not a property list", [](const std::string& bom, const std::string&) { writeFile(bom, "not a plist"); }, 0},
        {"a property list that is no dictionary",
         [](const std::string& bom, const std::string&) {
             writeFile(bom, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
         },
         EINVAL},
        {"a folder", [](const std::string& bom, const std::string&) { makeFolders(bom); }, EINVAL},
        {"unreadable (a FIFO)",
         [](const std::string& bom, const std::string&) { ASSERT_EQ(::mkfifo(bom.c_str(), 0644), 0); }, EINVAL},
    };
    for (const auto& c : cases) {
        ScratchFolder d;
        const std::string bom = d / "Velmora.app/Contents/Resources/BOM.plist";
        // The link and the FIFO are made with plain system calls that do not create parent
        // folders, so Resources has to exist before make runs.
        makeFolders(d / "Velmora.app/Contents/Resources");
        c.make(bom, d.path());
        ns::Error error;
        EXPECT_EQ(KTInstallBOM::BOMDictionaryAtPath(bom, &error), std::nullopt) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(error.code(), c.code) << c.name;
        }
        auto b = ns::Bundle::bundleWithPath(d / "Velmora.app");
        // Through the bundle the same failures end in an empty result without an error object, so
        // this caller cannot tell an unreadable plan from a missing one.
        EXPECT_EQ(KTInstallBOM::BOMDictionaryWithBundle(*b), std::nullopt) << c.name;
    }
}
