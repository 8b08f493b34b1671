// Batch reads and writes of item properties, the read-only and
// not-implemented rules, the boxing of values and the parent-path text.
#include "backupconfig/fsitem/item.h"
#include "backupconfig/fsitem/property.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using namespace velmora_test;
using KT::FS::property_id;

// Turns stat's "seconds.fraction" into microseconds: "1234567890.123456" becomes 1234567890 *
// 1000000 + 123456. The format must ask for six decimals, since the digits after the point are
// added as they stand and ".5" would count as 5. If stat prints nothing, std::stoll throws and the
// test fails.
std::int64_t stat_micros(const std::string& format, const std::string& path)
{
    const std::string text = trimmed(command_output("stat -c '" + format + "' '" + path + "'"));
    const auto dot = text.find('.');
    return std::stoll(text.substr(0, dot)) * 1000000 + std::stoll(text.substr(dot + 1, 6));
}

TEST(ParentPathText, TableOfPaths)
{
    // A trailing slash does not count as a level, so "/a/b/" has the parent "/a". The root is its
    // own parent, and a relative name of one part has an empty one.
    const std::pair<const char*, const char*> cases[] = {
        {"/a", "/"},    {"a", ""},        {"/a/b/", "/a"}, {"/", "/"},        {"", ""},
        {"/a/b", "/a"}, {"a/b/c", "a/b"}, {"a/", ""},      {"/x/y/z/", "/x/y"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(KT::FS::parent_path_text(in), out) << in;
}

TEST(PropertyObjects, IdentifiersOutsideTheTableAreTheNullProperty)
{
    for (int id : {37, 38, 1000, -1}) {
        const auto& p = KT::FS::property(id);
        EXPECT_EQ(p.descriptor().id, 37) << id;
        std::shared_ptr<KT::Error> err;
        EXPECT_FALSE(p.get(KT::FS::path("/"), &err).has_value());
        ASSERT_TRUE(err);
        EXPECT_EQ(err.get(), KT::FS::not_implemented_error().get());
    }
}

TEST(PropertyObjects, DescriptorsRankWritesAndMarkReadOnlyProperties)
{
    // The ranked writes sit at the very bottom of the int32 range, below the 0 of the other rows.
    // Among them the system immutable flag is lowest and the dates are highest, which matches the
    // batch test that needs dates written before that flag.
    const std::int32_t base = INT32_MIN;
    struct row {
        property_id id;
        std::int32_t rank;
        bool read_only;
    };
    const row rows[] = {
        {property_id::item_size, 0, true},
        {property_id::is_immutable, base + 1, false},
        {property_id::is_system_immutable, base, false},
        {property_id::creation_date, base + 5, false},
        {property_id::content_access_date, base + 4, false},
        {property_id::content_modification_date, base + 5, false},
        {property_id::attribute_flags, base + 1, false},
        {property_id::security_info, base + 2, false},
        {property_id::is_package, 0, false},
        {property_id::volume_uuid, 0, true},
    };
    for (const auto& r : rows) {
        const auto& d = KT::FS::property(r.id).descriptor();
        EXPECT_EQ(d.id, static_cast<int>(r.id));
        EXPECT_EQ(d.rank, r.rank) << static_cast<int>(r.id);
        EXPECT_EQ(d.read_only, r.read_only) << static_cast<int>(r.id);
    }
}

TEST(PropertyBoxes, EmptyBoxesGiveDefaultsAndWrongTypesThrow)
{
    // An empty box gives id 0 here, not null_property, which is what reading the type of a missing
    // item gives.
    EXPECT_EQ(KT::FS::item_type::from_any({}), static_cast<property_id>(0));
    EXPECT_EQ(KT::FS::item_size::from_any({}), (KT::FS::size_info{}));
    EXPECT_FALSE(KT::FS::is_directory::from_any({}));
    EXPECT_EQ(KT::FS::creation_date::from_any({}), 0);
    EXPECT_TRUE(KT::FS::item_name::from_any({}).empty());
    EXPECT_FALSE(KT::FS::volume_identifier::from_any({}).valid());
    EXPECT_EQ(KT::FS::security_info::from_any({}).platform().get(), KT::FS::SecurityInformation().platform().get());
    // std::any_cast wants the exact type, so an int is not accepted as a bool, nor a bool as a
    // total size.
    EXPECT_THROW(KT::FS::is_directory::from_any(std::any(1)), std::bad_any_cast);
    EXPECT_THROW(KT::FS::total_size::from_any(std::any(true)), std::bad_any_cast);
}

TEST(VolumeIdentifiers, EqualityTable)
{
    using V = KT::FS::POSIXVolumeIdentifier;
    struct row {
        V a, b;
        bool equal;
    };
    // Each value is a file-system id, then a device. Equal file-system ids win over different
    // devices in the third row, and an identifier that is not valid does not even equal itself.
    const row rows[] = {
        {V(0, 5), V(0, 5), true},   // no file-system ids: devices decide
        {V(7, 5), V(8, 5), false},  // two file-system ids decide over devices
        {V(7, 5), V(7, 6), true},
        {V(7, 5), V(0, 5), true},   // one id missing: devices decide
        {V(0, 0), V(0, 0), false},  // not valid
        {V(0, -1), V(0, -1), false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.a.equals(r.b), r.equal) << r.a.fsid << "/" << r.a.device << " " << r.b.fsid << "/" << r.b.device;
}

class ItemBatch : public ::testing::Test {
protected:
    // Declared in the order of use: the file is written into the directory and the item is made
    // from its path. gtest builds a new fixture for each test, so changes to the file do not carry
    // over.
    ScratchDir dir{"fsitem-batch"};
    std::string file = dir.write("f.txt", "data");
    KT::FS::Item item = KT::FS::Item::make(KT::FS::path(file));
};

TEST_F(ItemBatch, MissingItemReportsEnoentWithItsPath)
{
    auto missing = KT::FS::Item::make(KT::FS::path(dir / "missing"));
    std::shared_ptr<KT::Error> err;
    EXPECT_TRUE(missing.object()->getProperties({property_id::item_size}, &err).empty());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, ENOENT);
    EXPECT_EQ(err->domain, KT::system_error_domain);
    const auto& sub = std::any_cast<const KT::Error&>(err->user_info.at(KT::suberror_key));
    EXPECT_EQ(sub.code, -999998);
    EXPECT_EQ(sub.message.str(), dir / "missing");
    // A write of a missing item fails the same way, read-only properties
    // in the request notwithstanding.
    err.reset();
    // For an existing item this request throws because item_size is read-only. Here it has to
    // return false, so the missing item must be noticed before that rule is applied.
    EXPECT_FALSE(missing.object()->setProperties({{property_id::item_size, std::any(KT::FS::size_info{})}}, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, ENOENT);
}

TEST_F(ItemBatch, PartialReadsListTheFailedPropertiesAndLeaveTheSharedErrorAlone)
{
    std::shared_ptr<KT::Error> err;
    // One property can be read and the other is not implemented: the batch returns the size alone
    // and still fills the error slot.
    const auto values = item.object()->getProperties({property_id::item_size, property_id::localized_name}, &err);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(KT::FS::item_size::from_any(values.at(property_id::item_size)).size, 4u);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, -2);
    // The list of failures is attached to an error of its own. Written into the shared
    // not-implemented error, it would show up wherever else that object is used, which the check
    // of its user_info below rules out.
    EXPECT_NE(err.get(), KT::FS::not_implemented_error().get());
    const auto& failures = std::any_cast<const KT::FS::property_errors&>(err->user_info.at(KT::FS::unset_pids_key));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures.at(property_id::localized_name).code, -2);
    EXPECT_TRUE(KT::FS::not_implemented_error()->user_info.empty());
    // Empty requests: nothing read, nothing reported.
    err.reset();
    EXPECT_TRUE(item.object()->getProperties({}, &err).empty());
    EXPECT_FALSE(err);
    EXPECT_TRUE(item.object()->setProperties({}, &err));
    EXPECT_FALSE(err);
}

TEST_F(ItemBatch, ReadOnlyPropertyInABatchThrows)
{
    std::shared_ptr<KT::Error> err;
    try {
        item.object()->setProperties({{property_id::item_size, std::any(KT::FS::size_info{})}}, &err);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Property is readonly: 0");
    }
}

TEST_F(ItemBatch, BirthAndChangeTimesCannotBeWrittenButDoNotFailTheBatch)
{
    std::shared_ptr<KT::Error> err;
    // The result is true although the date could not be set, so only the error slot tells the
    // caller; the batch below behaves alike.
    EXPECT_TRUE(item.object()->setProperty(std::any(KT::FS::time_point(5)), property_id::creation_date, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, -2);
    err.reset();
    EXPECT_TRUE(item.object()->setProperties({{property_id::creation_date, std::any(KT::FS::time_point(5))}}, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, -2);
    EXPECT_EQ(err->message.str(), "One or more property changes failed.");
}

TEST_F(ItemBatch, FlagWordCoversTheSingleFlagsOfTheSameBatch)
{
    std::shared_ptr<KT::Error> err;
    // is_hidden alone would be refused (Linux keeps no hidden flag); with
    // the flag word in the same batch it is not written at all.
    EXPECT_TRUE(item.object()->setProperties({{property_id::attribute_flags, std::any(KT::FS::AttributeFlags{0})},
                                              {property_id::is_hidden, std::any(true)}},
                                             &err))
        << (err ? err->message.str() : "");
    // The true result is not enough, as a batch can return true and still report a property it
    // could not write.
    EXPECT_FALSE(err);
}

TEST_F(ItemBatch, DatesAreWrittenBeforeTheImmutableFlag)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the immutable flag needs root";
    if (trimmed(command_output("lsattr -d '" + file + "' 2>/dev/null")).empty())
        GTEST_SKIP() << "the file system keeps no inode flags";
    const KT::FS::time_point when = 1234567890123456;
    std::shared_ptr<KT::Error> err;
    // Once the immutable flag is set, the kernel refuses changes to times, owner and mode, even by
    // root. The flag is listed first here, yet has to be written last for the date and the mode
    // 0640 to take effect.
    const bool ok = item.object()->setProperties(
        {{property_id::is_system_immutable, std::any(true)},
         {property_id::content_modification_date, std::any(when)},
         {property_id::security_info,
          std::any(KT::FS::SecurityInformation(std::make_shared<KT::FS::POSIXSecurityInformation>(0, 0, 0640)))}},
        &err);
    const std::int64_t mtime = stat_micros("%.6Y", file);
    const std::string mode = trimmed(command_output("stat -c %a '" + file + "'"));
    const std::string flags = trimmed(command_output("lsattr -d '" + file + "'"));
    // An immutable file cannot be removed, so the flag is cleared before any expectation is
    // checked. The date, mode and flags were read above because they have to show the state the
    // batch left.
    std::system(("chattr -i '" + file + "'").c_str());
    EXPECT_TRUE(ok) << (err ? err->message.str() : "");
    EXPECT_EQ(mtime, when);
    EXPECT_EQ(mode, "640");
    EXPECT_NE(flags.find('i'), std::string::npos);
}

TEST_F(ItemBatch, DateWritesChangeALinkItselfNotItsTarget)
{
    const std::string link = dir / "link";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::int64_t target_before = stat_micros("%.6Y", file);
    auto l = KT::FS::Item::make(KT::FS::path(link));
    std::shared_ptr<KT::Error> err;
    const KT::FS::time_point when = 1000000000000000;
    EXPECT_TRUE(l.object()->setProperty(std::any(when), property_id::content_modification_date, &err));
    // stat does not follow links unless told to, so this reads the link's own time; the next line
    // proves that the target kept its time.
    EXPECT_EQ(stat_micros("%.6Y", link), when);
    EXPECT_EQ(stat_micros("%.6Y", file), target_before);
    // The same for a link that points nowhere.
    const std::string dangling = dir / "dangling";
    ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
    auto d = KT::FS::Item::make(KT::FS::path(dangling));
    EXPECT_TRUE(std::any_cast<bool>(d.object()->getProperty(property_id::is_link, nullptr)));
    EXPECT_FALSE(std::any_cast<bool>(d.object()->getProperty(property_id::is_file, nullptr)));
    EXPECT_TRUE(d.object()->setProperty(std::any(when), property_id::content_access_date, &err));
    EXPECT_EQ(stat_micros("%.6X", dangling), when);
}

TEST_F(ItemBatch, SecurityWritesTakeOnlyThePosixForm)
{
    std::shared_ptr<KT::Error> err;
    // A default SecurityInformation holds no POSIX form and is refused with the same code as the
    // empty box in the next call.
    EXPECT_FALSE(item.object()->setProperty(std::any(KT::FS::SecurityInformation()), property_id::security_info, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, KT::FS::empty_value_code);
    err.reset();
    EXPECT_FALSE(item.object()->setProperty(std::any(), property_id::security_info, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, KT::FS::empty_value_code);
    EXPECT_TRUE(err->user_info.count(KT::suberror_key));
    EXPECT_TRUE(KT::FS::empty_value_error()->user_info.empty());
    // A box of the wrong type throws instead of using the error slot, so callers cannot rely on
    // the return value alone.
    EXPECT_THROW(item.object()->setProperty(std::any(5), property_id::security_info, &err), std::bad_any_cast);
}

TEST_F(ItemBatch, AnOrdinaryUserKeepsOwnershipItCannotGiveAway)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a file to another user";
    // The child runs as user 65534 and must be able to pass through the directory to reach the
    // file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    // Giving up root for good cannot be undone in a process, so a child does it and the parent
    // stays root for the other tests. The child leaves through _exit, so that it runs neither the
    // fixture's destructors nor gtest's report. Exit code 3 means the ids could not be changed, 1
    // that the write went wrong.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the user id is changed, the process may no longer switch to
        // another group.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        std::shared_ptr<KT::Error> err;
        // Owner root asked for: not possible for this user, and not its
        // own: the mode is still set and the write counts as done.
        const bool ok = item.object()->setProperty(
            std::any(KT::FS::SecurityInformation(std::make_shared<KT::FS::POSIXSecurityInformation>(0, 65534, 0600))),
            property_id::security_info, &err);
        ::_exit(ok && !err ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(trimmed(command_output("stat -c '%u %a' '" + file + "'")), "65534 600");
}

TEST_F(ItemBatch, HiddenFollowsTheName)
{
    const std::string dot = dir.write(".profile", "");
    EXPECT_TRUE(std::any_cast<bool>(KT::FS::property(property_id::is_hidden).get(KT::FS::path(dot), nullptr)));
    EXPECT_FALSE(std::any_cast<bool>(KT::FS::property(property_id::is_hidden).get(KT::FS::path(file), nullptr)));
    // A missing item: only the name decides.
    EXPECT_TRUE(std::any_cast<bool>(
        KT::FS::property(property_id::is_hidden).get(KT::FS::path(dir / ".missing"), nullptr)));
}

TEST_F(ItemBatch, UnreadableValuesOfMissingItemsGiveAccessErrors)
{
    const KT::FS::path missing(dir / "missing");
    for (property_id id : {property_id::item_size, property_id::total_size, property_id::content_access_date,
                           property_id::hardlink_count, property_id::security_info, property_id::attribute_flags}) {
        std::shared_ptr<KT::Error> err;
        EXPECT_FALSE(KT::FS::property(id).get(missing, &err).has_value()) << static_cast<int>(id);
        ASSERT_TRUE(err) << static_cast<int>(id);
        EXPECT_EQ(err->code, ENOENT) << static_cast<int>(id);
        EXPECT_EQ(err->message.str(), "Could not access Item information.");
    }
    std::shared_ptr<KT::Error> err;
    // Unlike the properties in the loop, the type of a missing item still comes with a value,
    // null_property, next to the error.
    EXPECT_EQ(KT::FS::item_type::from_any(KT::FS::property(property_id::item_type).get(missing, &err)),
              property_id::null_property);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, ENOENT);
    // is_directory answers false, not an empty box, which std::any_cast would reject by throwing.
    EXPECT_FALSE(std::any_cast<bool>(KT::FS::property(property_id::is_directory).get(missing, nullptr)));
}

}  // namespace
