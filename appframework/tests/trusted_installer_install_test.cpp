// The trusted installer's install and uninstall runs, into a scratch install
// root, checked with diff, cmp, find, stat and getfattr.
#include "appframework/trusted_installer.h"
#include "appframework/tests/trusted_installer_test_support.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

using namespace installer_test;

namespace {

// The full plan of the install tests: folder entries, a file with its own
// destination, a tool placed through the default location and a folder tree.
ns::Dict fullPlan(bool forceClean = false, ns::Array uninstalls = {}) {
    // Each folder entry stands before the file or tree that goes into it, since a copy does not
    // make a missing parent. The sample tool has an empty destination, so the last argument, the
    // default location, gives it /usr/local/bin/sample.
    return plan(ns::Array{installEntry("", "/usr/local/libexec/velmora", "755"),
                          installEntry("Contents/MacOS/vurid", "/usr/local/libexec/velmora/vurid", "750", true),
                          installEntry("", "/usr/local/bin", "755"),
                          installEntry("Contents/Resources/Tools/sample", "", "755", true),
                          installEntry("", "/opt/kestrune", "755"),
                          installEntry("Contents/Resources/Payload", "/opt/kestrune/Payload", "700", true)},
                std::move(uninstalls), forceClean, "/usr/local/bin");
}

} // namespace

using TrustedInstallerInstall = InstallerFixture;

TEST_F(TrustedInstallerInstall, InstallsThePlanIntoTheInstallRoot) {
    auto installer = installerFor(fullPlan());
    ASSERT_TRUE(installer);
    // Precondition of the quarantine check below: the source carries it.
    ASSERT_FALSE(itemsWithAttribute(payload(), KTQuarantineAttributeName).empty());

    // An empty optional means success; a failed run hands back the error instead.
    EXPECT_EQ(installer->install(), std::nullopt);

    const std::string vurid = inRoot("/usr/local/libexec/velmora/vurid");
    EXPECT_EQ(run("cmp " + quote(app + "/Contents/MacOS/vurid") + " " + quote(vurid)).status, 0);
    // The 750 comes from the plan's entry, so this shows the mask being applied to a single copied
    // file.
    EXPECT_EQ(statField("%a %F", vurid), "750 regular file");
    // No destination of its own: the default location and the source's name.
    const std::string sample = inRoot("/usr/local/bin/sample");
    EXPECT_EQ(run("cmp " + quote(app + "/Contents/Resources/Tools/sample") + " " + quote(sample)).status, 0);
    EXPECT_EQ(statField("%a", sample), "755");

    const std::string tree = inRoot("/opt/kestrune/Payload");
    // With --no-dereference a link is compared as a link, so one replaced by a copy of its target
    // would count as a difference. diff does not compare modes, which is why the listings are
    // compared as well.
    const auto diff = run("diff -r --no-dereference " + quote(payload()) + " " + quote(tree));
    EXPECT_EQ(diff.status, 0) << diff.output;
    // Items below keep their modes (and links stay links); the top gets the mask.
    EXPECT_EQ(listing(tree), listing(payload()));
    // The entry for the tree asks for 700, and only the top folder takes it; applied to the items
    // below, it would break the listing comparison above.
    EXPECT_EQ(statField("%a %F", tree), "700 directory");
    EXPECT_EQ(trimmed(run("readlink " + quote(tree + "/link")).output), "a.txt");
    // The helper names the items whose owner or group differs, so the empty string means that the
    // whole install root belongs to the effective user and group.
    EXPECT_EQ(itemsNotOwnedBy(root, geteuid(), getegid()), "");

    EXPECT_EQ(itemsWithAttribute(root, KTQuarantineAttributeName), "");
    // Dropping the quarantine attribute must not drop the others: user.keep has to survive the
    // copy. --only-values prints the bare value with no line end, hence the exact "kept".
    EXPECT_EQ(run("getfattr --absolute-names --only-values -n user.keep " + quote(tree + "/a.txt")).output, "kept");

    for (const char* folder : {"/usr/local/libexec/velmora", "/usr/local/bin", "/opt/kestrune"}) {
        EXPECT_EQ(statField("%F", inRoot(folder)), "directory") << folder;
    }
}

// Covers both kinds of clash: a folder tree over an older tree, and a single file over a folder of
// the same name. In both the old item has to go completely before the new one counts as installed.
TEST_F(TrustedInstallerInstall, AnExistingDestinationIsReplacedNotMerged) {
    const std::string tree = inRoot("/opt/kestrune/Payload");
    // This file has no counterpart in the payload, so it would survive a merge; a.txt below does
    // have one and tests that old contents are replaced.
    writeFile(tree + "/extra.txt", "left over\n");
    writeFile(tree + "/a.txt", "old contents\n");
    // Writing a file below vurid turns vurid itself into a non-empty folder, which a plain rename
    // or unlink could not replace with a file.
    writeFile(inRoot("/usr/local/libexec/velmora/vurid/inside"), "a folder where a file goes\n");
    auto installer = installerFor(fullPlan());
    EXPECT_EQ(installer->install(), std::nullopt);
    const auto diff = run("diff -r --no-dereference " + quote(payload()) + " " + quote(tree));
    EXPECT_EQ(diff.status, 0) << diff.output;
    EXPECT_FALSE(exists(tree + "/extra.txt"));
    EXPECT_EQ(statField("%F", inRoot("/usr/local/libexec/velmora/vurid")), "regular file");
}

// A folder entry means "make sure it exists". The existing folder has mode 711 while the plan asks
// for 755, so setting the mode again would show up in the final check.
TEST_F(TrustedInstallerInstall, AFolderEntryLeavesAnExistingItemAsItIs) {
    makeFolders(inRoot("/opt/kestrune"));
    ::chmod(inRoot("/opt/kestrune").c_str(), 0711);
    writeFile(inRoot("/opt/kestrune/kept"), "kept\n");
    const std::string before = listing(root);
    auto installer = installerFor(plan(ns::Array{installEntry("", "/opt/kestrune", "755")}, ns::Array{}));
    EXPECT_EQ(installer->install(), std::nullopt);
    EXPECT_EQ(listing(root), before);
    EXPECT_EQ(statField("%a", inRoot("/opt/kestrune")), "711");
}

TEST_F(TrustedInstallerInstall, FolderEntriesMakeTheirParentsAndTheDefaultLocation) {
    // No entry names /a or /a/b, so both must be made on the way to /a/b/c. The second entry has
    // neither source nor destination and therefore stands for the default location itself.
    auto installer = installerFor(plan(ns::Array{installEntry("", "/a/b/c", "700"), installEntry("", "", "700")},
                                       ns::Array{}, false, "/usr/local/share/velmora"));
    EXPECT_EQ(installer->install(), std::nullopt);
    EXPECT_EQ(statField("%F", inRoot("/a/b/c")), "directory");
    EXPECT_EQ(statField("%F", inRoot("/usr/local/share/velmora")), "directory");
    // Default attributes: the mask is not applied to made folders.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The umask can only be read by setting it, so it was set to 0 and put straight back. With a
    // umask of 022 the expected text is 0777 & ~022 = "755", not the 700 written in the plan. At
    // most three digits and the terminator are needed.
    char expected[8];
    std::snprintf(expected, sizeof expected, "%o", 0777 & ~mask);
    EXPECT_EQ(statField("%a", inRoot("/a/b/c")), expected);
}

// A source written with a trailing "." still lends its own name to the
// default location: the location itself is never replaced.
TEST_F(TrustedInstallerInstall, ADefaultLocationTakesTheSourcesNameWhateverItsSpelling) {
    // The default location exists beforehand with a file in it. If the first source's last
    // component "." were taken as its name, the target would be /opt/kestrune/. and this file
    // would be lost with the replaced folder.
    writeFile(inRoot("/opt/kestrune/settings"), "kept\n");
    // Three spellings are covered: a trailing "/.", a doubled slash and a trailing slash. The
    // expected names are still Payload and sample.
    auto installer = installerFor(plan(ns::Array{installEntry("Contents/Resources/Payload/.", "", "750"),
                                                 installEntry("Contents/Resources//Tools/sample/", "", "755")},
                                       ns::Array{}, false, "/opt/kestrune"));
    EXPECT_EQ(installer->install(), std::nullopt);
    EXPECT_EQ(readFile(inRoot("/opt/kestrune/settings")), "kept\n");
    // The mode 750 belongs to the Payload entry; finding it here would mean that the entry had
    // been applied to the location instead of to the folder below it.
    EXPECT_EQ(statField("%F %a", inRoot("/opt/kestrune")), "directory 755");
    EXPECT_EQ(statField("%F %a", inRoot("/opt/kestrune/Payload")), "directory 750");
    const auto diff = run("diff -r --no-dereference " + quote(payload()) + " " + quote(inRoot("/opt/kestrune/Payload")));
    EXPECT_EQ(diff.status, 0) << diff.output;
    EXPECT_EQ(run("cmp " + quote(app + "/Contents/Resources/Tools/sample") + " " + quote(inRoot("/opt/kestrune/sample"))).status, 0);
}

TEST_F(TrustedInstallerInstall, ACopyIntoAMissingFolderFailsWithTheCopyError) {
    // There is no folder entry for /nowhere. Only folder entries make parents; a file entry relies
    // on an earlier one having done so.
    auto installer = installerFor(plan(ns::Array{installEntry("Contents/MacOS/vurid", "/nowhere/vurid", "755")},
                                       ns::Array{}));
    auto error = installer->install();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ns::NSPOSIXErrorDomain, ENOENT)) << error->description();
    // An empty listing shows that neither the parent folder nor a partial copy was left behind.
    EXPECT_EQ(listing(root), "");
}

TEST_F(TrustedInstallerInstall, AnEntryWithoutAnyDestinationFails) {
    // Neither the entry nor the plan names a place here. The same empty destination is valid in
    // fullPlan, which passes a default location.
    auto installer = installerFor(plan(ns::Array{installEntry("Contents/MacOS/vurid", "", "755")}, ns::Array{}));
    auto error = installer->install();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EINVAL);
    EXPECT_EQ(listing(root), "");
}

TEST_F(TrustedInstallerInstall, ForcedCleanRemovesAllButIgnoreForcedBeforeTheFirstEntry) {
    writeFile(inRoot("/opt/kestrune/keep/settings"), "keep\n");
    writeFile(inRoot("/opt/kestrune/old/sub/file"), "old\n");
    writeFile(inRoot("/opt/kestrune/single"), "single\n");
    // The second argument marks the entry that a forced clean must spare. The never-there entry
    // checks that a missing item does not end the cleaning: the error expected below comes from
    // the install entry, not from here.
    ns::Array uninstalls{uninstallEntry("/opt/kestrune/keep", true), uninstallEntry("/opt/kestrune/old"),
                         uninstallEntry("/opt/kestrune/never-there"), uninstallEntry("/opt/kestrune/single")};
    // The first install entry fails (a file stands where its folder goes), so
    // whatever was removed went before any entry ran.
    writeFile(inRoot("/blocked"), "a file\n");
    // The second entry could succeed by itself, as /opt/kestrune exists. Its absence afterwards
    // shows that the run ended at the first failing entry.
    ns::Array installs{installEntry("", "/blocked/sub", "755"),
                       installEntry("Contents/MacOS/vurid", "/opt/kestrune/vurid", "755")};
    auto installer = installerFor(plan(installs, uninstalls, true));
    auto error = installer->install();
    ASSERT_TRUE(error);
    // ENOTDIR comes from making /blocked/sub below a regular file. A failed removal of never-there
    // would have given another code.
    EXPECT_EQ(error->code(), ENOTDIR) << error->description();
    EXPECT_EQ(readFile(inRoot("/opt/kestrune/keep/settings")), "keep\n");
    EXPECT_FALSE(exists(inRoot("/opt/kestrune/old")));
    EXPECT_FALSE(exists(inRoot("/opt/kestrune/single")));
    EXPECT_FALSE(exists(inRoot("/opt/kestrune/vurid")));

    // Without ForceClean nothing is removed.
    writeFile(inRoot("/opt/kestrune/old/sub/file"), "old\n");
    ::unlink(inRoot("/blocked").c_str());
    // The entries are the same as before; only the flag differs. With /blocked gone the folder
    // entry can now succeed, so the whole install goes through while the old file stays.
    auto plain = installerFor(plan(installs, uninstalls, false));
    EXPECT_EQ(plain->install(), std::nullopt);
    EXPECT_EQ(readFile(inRoot("/opt/kestrune/old/sub/file")), "old\n");
    EXPECT_EQ(statField("%F", inRoot("/opt/kestrune/vurid")), "regular file");
}

TEST_F(TrustedInstallerInstall, UninstallRemovesEveryEntry) {
    writeFile(inRoot("/opt/kestrune/keep/settings"), "keep\n");
    writeFile(inRoot("/opt/kestrune/old/.hidden/file"), "old\n");
    writeFile(inRoot("/usr/local/bin/sample"), "tool\n");
    // The mark that spares an entry from a forced clean has no effect on an explicit uninstall, so
    // keep goes too. The other entries cover a trailing slash, a plain file, a missing file and a
    // path whose parents are missing; none of them may be an error.
    auto installer = installerFor(plan(ns::Array{}, ns::Array{uninstallEntry("/opt/kestrune/keep", true),
                                                              uninstallEntry("/opt/kestrune/old/"),
                                                              uninstallEntry("/usr/local/bin/sample"),
                                                              uninstallEntry("/usr/local/bin/gone"),
                                                              uninstallEntry("/not/even/a/folder")}));
    EXPECT_EQ(installer->uninstall(), std::nullopt);
    EXPECT_FALSE(exists(inRoot("/opt/kestrune/keep")));
    EXPECT_FALSE(exists(inRoot("/opt/kestrune/old")));
    EXPECT_FALSE(exists(inRoot("/usr/local/bin/sample")));
    // Only the listed items are removed. The folder that held them stays, even though it is now
    // empty.
    EXPECT_EQ(statField("%F", inRoot("/opt/kestrune")), "directory");
    // Already gone: uninstalling again succeeds.
    EXPECT_EQ(installer->uninstall(), std::nullopt);
}

TEST_F(TrustedInstallerInstall, UninstallingALinkToAFolderRemovesTheLinkOnly) {
    // The target lies outside the install root and holds a file, so a removal that followed the
    // link would be seen in the last check of this test.
    const std::string target = dir / "elsewhere";
    writeFile(target + "/important", "important\n");
    makeFolders(inRoot("/opt/kestrune"));
    ASSERT_EQ(::symlink(target.c_str(), inRoot("/opt/kestrune/Velmora").c_str()), 0);
    // A dangling link is removed as well.
    ASSERT_EQ(::symlink((dir / "nothing").c_str(), inRoot("/opt/kestrune/dangling").c_str()), 0);
    auto installer = installerFor(plan(ns::Array{}, ns::Array{uninstallEntry("/opt/kestrune/Velmora"),
                                                              uninstallEntry("/opt/kestrune/dangling")}));
    EXPECT_EQ(installer->uninstall(), std::nullopt);
    EXPECT_FALSE(exists(inRoot("/opt/kestrune/Velmora")));
    EXPECT_FALSE(exists(inRoot("/opt/kestrune/dangling")));
    EXPECT_EQ(readFile(target + "/important"), "important\n");
}

TEST_F(TrustedInstallerInstall, ARemovalThatFailsEndsTheUninstall) {
    writeFile(inRoot("/opt/kestrune/first"), "1\n");
    writeFile(inRoot("/opt/kestrune/last"), "3\n");
    // A name longer than any file system allows cannot be looked up, which
    // fails for every user alike (root included).
    const std::string tooLong(300, 'x');
    // The entry that fails stands between two good ones, so the checks can tell what was done
    // before the failure from what was left undone after it.
    auto installer = installerFor(plan(ns::Array{}, ns::Array{uninstallEntry("/opt/kestrune/first"),
                                                              uninstallEntry("/opt/kestrune/" + tooLong),
                                                              uninstallEntry("/opt/kestrune/last")}));
    auto error = installer->uninstall();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ns::NSPOSIXErrorDomain, ENAMETOOLONG)) << error->description();
    // The error names the path on disk with the install root in front, not the path as the plan
    // spells it.
    EXPECT_EQ(error->userInfo().string(ns::NSFilePathErrorKey),
              std::optional<std::string>(inRoot("/opt/kestrune/" + tooLong)));
    // Removals are not rolled back: the first item stays gone although the run as a whole failed,
    // and the last one was not attempted.
    EXPECT_FALSE(exists(inRoot("/opt/kestrune/first")));
    EXPECT_TRUE(exists(inRoot("/opt/kestrune/last")));
}

// ---- the bundle's signature and the plan ------------------------------------------------

TEST_F(TrustedInstallerInstall, ABadBundleSignatureStopsEverything) {
    writeFile(inRoot("/opt/kestrune/old"), "old\n");
    // The plan asks for a forced clean of an existing file, so any work done ahead of the
    // signature check would change the listing.
    auto installer = installerFor(fullPlan(true, ns::Array{uninstallEntry("/opt/kestrune/old")}));
    // Paths in this list fail the signature check. The plan's own sources are not in it, so a
    // refusal can only come from the bundle.
    seam.rejected.push_back(app);
    const std::string before = listing(root);
    // Run 0 installs and run 1 uninstalls, on the same installer object, so a refused run must not
    // affect how the next one is judged.
    for (int run = 0; run < 2; ++run) {
        auto error = run == 0 ? installer->install() : installer->uninstall();
        ASSERT_TRUE(error) << run;
        EXPECT_TRUE(error->is(ns::NSPOSIXErrorDomain, KTTrustedInstallerErrorBadSignature)) << error->description();
        EXPECT_EQ(error->userInfo().string(NSURLErrorFailingURLStringErrorKey),
                  std::optional<std::string>(KTFileURLString(app, true)));
        EXPECT_EQ(listing(root), before) << run;
    }
    // Only the bundle was checked: the plan was never read for acting.
    EXPECT_EQ(seam.checked(), (std::vector<std::string>{app, app}));
}

TEST_F(TrustedInstallerInstall, TheHelperBuildVerifiesEvenInAMinimalSystem) {
    auto installer = installerFor(fullPlan());
    seam.rejected.push_back(app);
    seam.minimalSystem = true;
    EXPECT_EQ(installer->install(), std::nullopt); // the application's exception
    // In a minimal system the check is skipped altogether, not made and then ignored: even the
    // rejected bundle was not looked up.
    EXPECT_TRUE(seam.checked().empty());
    // The switch is static, yet it takes effect for the installer made earlier. The root is
    // emptied next, so that the last listing shows the work of the second run alone.
    KTTrustedInstaller::setVerifiesInMinimalSystem(true);
    ::system(("rm -rf " + quote(root) + "/*").c_str());
    auto error = installer->install();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), KTTrustedInstallerErrorBadSignature);
    EXPECT_EQ(listing(root), "");
}

TEST_F(TrustedInstallerInstall, ThePlanActedOnIsTheOneReadAfterTheCheck) {
    // Making the installer already reads this plan, so an installer that kept its first reading
    // would write /first.
    auto installer = installerFor(plan(ns::Array{installEntry("Contents/MacOS/vurid", "/first", "755")}, ns::Array{}));
    const ns::Dict second = plan(ns::Array{installEntry("Contents/MacOS/vurid", "/second", "700")}, ns::Array{});
    // The hook runs inside the signature check and swaps the plan on disk once the bundle is being
    // checked. Sources that are checked later leave the plan alone because of the comparison with
    // the bundle's path.
    seam.onCheck = [&](const std::string& path) {
        if (path == app) {
            writePlan(bomPath(), second);
        }
    };
    EXPECT_EQ(installer->install(), std::nullopt);
    EXPECT_FALSE(exists(inRoot("/first")));
    EXPECT_EQ(statField("%a", inRoot("/second")), "700");
    // The run also replaces the plan held by the installer, so bom() reports the one that was
    // acted on.
    EXPECT_EQ(installer->bom(), second);
    // The bundle is checked before the plan's own sources, and the plan's
    // bytes against the bundle's signed list.
    const auto checked = seam.checked();
    ASSERT_FALSE(checked.empty());
    EXPECT_EQ(checked.front(), app);
    // Each record joins the bundle and the plan's path relative to it with "|". One record means
    // that the plan's bytes were compared once in the run.
    EXPECT_EQ(seam.contentChecked(), std::vector<std::string>{app + "|Contents/Resources/BOM.plist"});
}

TEST_F(TrustedInstallerInstall, APlanSwappedAfterTheCheckIsNotTheSignedOne) {
    auto installer = installerFor(plan(ns::Array{installEntry("Contents/MacOS/vurid", "/first", "755")}, ns::Array{}));
    // What the signature lists: the plan as it was when the bundle was made.
    seam.expectedContent = readFile(bomPath());
    seam.onCheck = [&](const std::string& path) {
        if (path == app) {
            // Acting on this plan would put a set-uid file owned by root at /evil, so the refusal
            // has to come before any entry is carried out.
            writePlan(bomPath(), plan(ns::Array{installEntry("Contents/MacOS/vurid", "/evil", "4755", false, "root")},
                                      ns::Array{}));
        }
    };
    // The first pass installs and the second uninstalls. By the second pass the plan on disk has
    // already been swapped, and it must be refused again even though that run sees no change.
    for (bool uninstall : {false, true}) {
        auto error = uninstall ? installer->uninstall() : installer->install();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(ns::NSPOSIXErrorDomain, KTTrustedInstallerErrorBadSignature)) << error->description();
        EXPECT_EQ(error->userInfo().string(NSURLErrorFailingURLStringErrorKey),
                  std::optional<std::string>(KTFileURLString(app, true)));
        EXPECT_EQ(listing(root), "");
    }
}

TEST_F(TrustedInstallerInstall, APlanOutsideTheBundleIsNeverTheSignedOne) {
    writePlan(dir / "outside.plist", plan(ns::Array{installEntry("Contents/MacOS/vurid", "/x", "755")}, ns::Array{}));
    // The second path begins with the bundle's own path but leaves it through "..", so a
    // comparison of leading text alone would take it for a plan inside the bundle.
    for (const std::string& planPath : {dir / "outside.plist", app + "/../outside.plist"}) {
        auto installer = KTTrustedInstaller::initWithBOMURL(planPath, app);
        ASSERT_TRUE(installer) << planPath;
        // This installer is not made through installerFor, so the root has to be set here; without
        // it the destination /x would be taken as it stands.
        installer->setInstallRoot(root);
        auto error = installer->install();
        ASSERT_TRUE(error) << planPath;
        EXPECT_EQ(error->code(), KTTrustedInstallerErrorBadSignature) << planPath;
        EXPECT_EQ(listing(root), "");
    }
    // The plan is refused for where it lies, before its bytes are compared with anything.
    EXPECT_TRUE(seam.contentChecked().empty());
}

TEST_F(TrustedInstallerInstall, AnUnusablePlanIsAnErrorForTheCaller) {
    struct {
        const char* name;
        // Making an installer needs a readable plan, so each case starts from a good one and
        // spoils it later. The error then has to come from the reading done in install() or
        // uninstall().
        std::function<void(InstallerFixture&)> spoil; // after the installer was made
        const char* reason;                           // "" : not checked
    } const cases[] = {
        {"no Uninstall part",
         [](InstallerFixture& f) {
             // The plan is a valid property list with an empty list of resources to install, so
             // the absent part is the one thing wrong with it.
             writePlan(f.bomPath(), ns::Dict{{KTInstallBOMInstallKey, ns::Dict{{KTInstallBOMResourcesKey, ns::Array{}}}}});
         },
         "nil @ 156!"},
        {"an unknown user",
         [](InstallerFixture& f) {
             writePlan(f.bomPath(), plan(ns::Array{installEntry("Contents/MacOS/vurid", "/x", "755", false, "no-such-user-velmora")},
                                         ns::Array{}));
         },
         "Unknown user name: no-such-user-velmora"},
        {"a source without a valid signature",
         [](InstallerFixture& f) { f.seam.rejected.push_back(f.app + "/Contents/MacOS/vurid"); }, "Bad resource."},
        {"a destination above the root",
         [](InstallerFixture& f) {
             // From the root, ".." twice followed by x climbs above it. Such a destination is
             // refused when the plan is read, not when the copy is made.
             writePlan(f.bomPath(), plan(ns::Array{installEntry("Contents/MacOS/vurid", "/../../x", "755")}, ns::Array{}));
         },
         "Invalid resource destination."},
        {"the plan is no longer a property list", [](InstallerFixture& f) { writeFile(f.bomPath(), "garbage"); }, ""},
        {"the plan became a symbolic link",
         [](InstallerFixture& f) {
             // The link's target is a valid plan, so the refusal is due to the link itself and not
             // to what it leads to.
             writePlan(f.dir / "other.plist", plan(ns::Array{}, ns::Array{}));
             ::unlink(f.bomPath().c_str());
             ASSERT_EQ(::symlink((f.dir / "other.plist").c_str(), f.bomPath().c_str()), 0);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // installerFor writes the good plan again, which undoes the damage of the case before.
        auto installer = installerFor(fullPlan());
        // A rejected source from an earlier case would otherwise make the later ones fail for the
        // wrong reason.
        seam.rejected.clear();
        c.spoil(*this);
        // The whole plan is judged in both directions: a faulty install entry stops an uninstall
        // as well.
        for (bool uninstall : {false, true}) {
            auto error = uninstall ? installer->uninstall() : installer->install();
            ASSERT_TRUE(error);
            // EINVAL sets an unusable plan apart from a bundle whose signature is bad, even when
            // the cause is one source that fails its own check. The URL below still names the
            // bundle, not that source.
            EXPECT_TRUE(error->is(ns::NSPOSIXErrorDomain, EINVAL)) << error->description();
            EXPECT_EQ(error->userInfo().string(NSURLErrorFailingURLStringErrorKey),
                      std::optional<std::string>(KTFileURLString(app, true)));
            if (*c.reason != '\0') {
                EXPECT_EQ(error->localizedFailureReason(), std::optional<std::string>(c.reason));
            }
            EXPECT_EQ(listing(root), "");
        }
    }
}

TEST_F(TrustedInstallerInstall, NoInstallerWithoutAReadablePlan) {
    // The bundle object is made once and used throughout, so the differing results below come from
    // reading the plan anew at each call.
    auto bundle = ns::Bundle::bundleWithPath(app);
    EXPECT_EQ(KTTrustedInstaller::installerWithBundle(bundle), nullptr);
    EXPECT_EQ(KTTrustedInstaller::installerWithBundle(std::shared_ptr<ns::Bundle>()), nullptr);
    writeFile(bomPath(), "not a plist");
    EXPECT_EQ(KTTrustedInstaller::installerWithBundle(bundle), nullptr);
    ::unlink(bomPath().c_str());
    // The plan behind the link is a good one; making an installer refuses the link just as a later
    // run does.
    writePlan(dir / "real.plist", fullPlan());
    ASSERT_EQ(::symlink((dir / "real.plist").c_str(), bomPath().c_str()), 0);
    EXPECT_EQ(KTTrustedInstaller::installerWithBundle(bundle), nullptr);
    ::unlink(bomPath().c_str());
    writePlan(bomPath(), fullPlan());
    auto installer = KTTrustedInstaller::installerWithBundle(bundle);
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->resourceRoot(), app);
    EXPECT_EQ(installer->bom(), fullPlan());
    // A new installer has no install root, which means that destinations are used as the plan
    // gives them.
    EXPECT_EQ(installer->installRoot(), std::nullopt);
}

TEST_F(TrustedInstallerInstall, InstallPaths) {
    auto installer = installerFor(fullPlan(), false);
    // The root is put in front of the path with exactly one slash between them. Without a root, or
    // with "/", the path comes back unchanged, so "/" and "/usr/local/bin" do not give a doubled
    // slash.
    struct {
        std::optional<std::string> root;
        const char* path;
        const char* expected;
    } const cases[] = {
        {std::nullopt, "/Library/Foo", "/Library/Foo"},
        {"/Volumes/Target", "/Library/Foo", "/Volumes/Target/Library/Foo"},
        {"/Volumes/Target/", "/Library/Foo", "/Volumes/Target/Library/Foo"},
        {"/", "/usr/local/bin", "/usr/local/bin"},
    };
    for (const auto& c : cases) {
        installer->setInstallRoot(c.root);
        EXPECT_EQ(installer->installPathForURL(c.path), c.expected) << c.root.value_or("(none)") << " " << c.path;
    }
}

// ---- sources that change after the plan was read ------------------------------------------

TEST_F(TrustedInstallerInstall, ASourceChangedAfterReadingStopsTheRunBeforeItsCopy) {
    struct {
        const char* name;
        std::function<void(const std::string& source, const std::string& dir)> change;
    } const cases[] = {
        {"replaced by another file",
         [](const std::string& source, const std::string& d) {
             // Writing the new file elsewhere and renaming it over the source puts a different
             // file at the same path, rather than changing the recorded one in place.
             writeFile(d + "/swap", "#!/bin/sh\necho other\n", 0755);
             ::rename((d + "/swap").c_str(), source.c_str());
         }},
        {"replaced by a symbolic link",
         [](const std::string& source, const std::string& d) {
             ::rename(source.c_str(), (d + "/moved").c_str());
             // The link leads to the original file, so its bytes are still the expected ones when
             // read through the link. The source must be refused all the same, because the path no
             // longer holds the file itself.
             ASSERT_EQ(::symlink((d + "/moved").c_str(), source.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = app + "/Contents/MacOS/vurid";
        // The source is put back for each case, as the previous one replaced it and removed what
        // was left at the end of the loop.
        writeFile(source, "#!/bin/sh\necho helper\n", 0755);
        writeFile(inRoot("/opt/vurid"), "installed before\n", 0755);
        // The second entry's signature check runs after the first entry's
        // identity was recorded: the change lands between reading and copying.
        auto installer = installerFor(plan(ns::Array{installEntry("Contents/MacOS/vurid", "/opt/vurid", "755"),
                                                     installEntry("Contents/Resources/Tools/sample", "/opt/sample", "755", true)},
                                           ns::Array{}));
        seam.onCheck = [&](const std::string& path) {
            if (path == app + "/Contents/Resources/Tools/sample") {
                c.change(source, dir.path());
            }
        };
        auto error = installer->install();
        // The hook refers to variables of this round of the loop, so it must be cleared before
        // they go out of scope.
        seam.onCheck = nullptr;
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(ns::NSPOSIXErrorDomain, EPERM)) << error->description();
        // Unlike a refusal of the bundle or the plan, this error names the changed source.
        EXPECT_EQ(error->userInfo().string(NSURLErrorFailingURLStringErrorKey),
                  std::optional<std::string>(KTFileURLString(source)));
        // Nothing of that entry happened: the old destination is still there.
        EXPECT_EQ(readFile(inRoot("/opt/vurid")), "installed before\n");
        // The run stops at the changed source, so the second entry is not copied either, although
        // its own source is intact.
        EXPECT_FALSE(exists(inRoot("/opt/sample")));
        ::unlink(source.c_str());
    }
}

// ---- the asynchronous forms --------------------------------------------------------------------

TEST_F(TrustedInstallerInstall, CompletionsArriveOnTheMainQueue) {
    writeFile(inRoot("/opt/kestrune/old"), "old\n");
    // Payload is listed for removal although the install creates it; without a forced clean, the
    // install leaves both listed paths alone. The later uninstall then has something new and
    // something old to remove.
    auto installer = installerFor(fullPlan(false, ns::Array{uninstallEntry("/opt/kestrune/Payload"),
                                                            uninstallEntry("/opt/kestrune/old")}));
    struct Result {
        bool called = false;
        bool onMain = false;
        std::optional<ns::Error> error;
    };
    // Turns an asynchronous call into a waiting one: start hands over the completion, the main run
    // loop runs, and the completion stops it. The completion writes to a local by reference, which
    // holds because run() returns only after the stop.
    auto wait = [](const std::function<void(KTTrustedInstaller::Completion)>& start) {
        Result result;
        start([&](std::optional<ns::Error> error) {
            result.called = true;
            // This has to be recorded inside the completion, since the test body itself runs on
            // the main thread and would prove nothing.
            result.onMain = ns::isMainThread();
            result.error = std::move(error);
            ns::RunLoop::main()->stop();
        });
        ns::RunLoop::main()->run();
        return result;
    };
    Result installed = wait([&](KTTrustedInstaller::Completion done) { installer->install(std::move(done)); });
    EXPECT_TRUE(installed.called);
    EXPECT_TRUE(installed.onMain);
    EXPECT_EQ(installed.error, std::nullopt);
    EXPECT_EQ(run("diff -r --no-dereference " + quote(payload()) + " " + quote(inRoot("/opt/kestrune/Payload"))).status, 0);

    Result removed = wait([&](KTTrustedInstaller::Completion done) { installer->uninstall(std::move(done)); });
    EXPECT_TRUE(removed.onMain);
    EXPECT_EQ(removed.error, std::nullopt);
    EXPECT_FALSE(exists(inRoot("/opt/kestrune/Payload")));
    EXPECT_FALSE(exists(inRoot("/opt/kestrune/old")));

    seam.rejected.push_back(app);
    // A refusal takes the same way as a success: it reaches the caller through the completion,
    // which still has to stop the loop.
    Result refused = wait([&](KTTrustedInstaller::Completion done) { installer->install(std::move(done)); });
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), KTTrustedInstallerErrorBadSignature);
}
