// Properties of a real tree of items, checked against stat(1), getfattr,
// getfacl, lsattr and findmnt.
#include "backupconfig/fsitem/item.h"
#include "backupconfig/fsitem/property.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace velmora_test;
using KT::FS::property_id;

// Single quotes keep spaces and $ literal in the shell commands below; the path must not contain a
// single quote itself.
std::string sh_quoted(const std::string& path) { return "'" + path + "'"; }

// stat(1) of the item itself, field by field.
struct stat_oracle {
    std::uint64_t size = 0, blocks = 0, links = 0;
    // mode holds the permission bits alone, raw_mode the whole st_mode with the type bits that the
    // type test masks out.
    std::uint32_t uid = 0, gid = 0, mode = 0, raw_mode = 0;
    // Microseconds since the epoch, the unit the date properties are compared in.
    std::int64_t atime = 0, mtime = 0, ctime = 0;
    std::string birth;  // "0" or "-" when the file system keeps none
    bool ok = false;
};

// Works on the text, so no digit is lost to floating point. The fraction is padded or cut to six
// digits: "12.5" gives 12 and "500000", hence 12500000. Without a dot the fraction becomes
// "000000".
std::int64_t micros(const std::string& text)
{
    const auto dot = text.find('.');
    std::int64_t seconds = std::stoll(text.substr(0, dot));
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    fraction.resize(6, '0');
    return seconds * 1000000 + std::stoll(fraction);
}

// The fields are read in the order of the format string, so the two must change together. stat
// runs without -L and therefore describes a link, not its target. If the command fails or prints
// too little, ok stays false and callers must not use the numbers.
stat_oracle stat_of(const std::string& path)
{
    std::istringstream in(command_output("stat -c '%s %b %h %u %g %a %f %.6X %.6Y %.6Z %.6W' " + sh_quoted(path)));
    stat_oracle s;
    std::string mode, raw, a, m, c;
    // birth is read as text because it can be "-", which would fail as a number.
    if (!(in >> s.size >> s.blocks >> s.links >> s.uid >> s.gid >> mode >> raw >> a >> m >> c >> s.birth))
        return s;
    // %a prints octal and %f hexadecimal: "640" becomes 0640, and "81a4" becomes 0100644, a
    // regular file with mode 0644.
    s.mode = static_cast<std::uint32_t>(std::stoul(mode, nullptr, 8));
    s.raw_mode = static_cast<std::uint32_t>(std::stoul(raw, nullptr, 16));
    s.atime = micros(a);
    s.mtime = micros(m);
    s.ctime = micros(c);
    s.ok = true;
    return s;
}

// name -> value size, as getfattr lists the item itself (-h).
std::uint64_t xattr_bytes(const std::string& path)
{
    // With -m - attributes of every namespace visible to the caller are listed, not just user.*.
    // Hex output gives two digits for each byte, so a size follows from the line length without
    // decoding the value.
    const std::string dump = command_output("getfattr -h -d -m - -e hex --absolute-names " + sh_quoted(path) + " 2>/dev/null");
    std::uint64_t total = 0;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        // Skips the file header and blank lines. An attribute with an empty value adds nothing,
        // whether or not a bare 0x is printed for it.
        const auto eq = line.find("=0x");
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        // Three characters for "=0x" are taken off. For user.comment the line has 39 characters
        // and eq is 12, so (39 - 12 - 3) / 2 gives 12 bytes; the name is not counted.
        total += (line.size() - eq - 3) / 2;
    }
    return total;
}

// Reads through the property object for id, without the test making an Item. The value comes back
// type-erased, and callers unpack it with that property's from_any or, for the yes-or-no
// properties, with any_cast<bool>.
std::any get(const std::string& path, property_id id, std::shared_ptr<KT::Error>* error = nullptr)
{
    return KT::FS::property(id).get(KT::FS::path(path), error);
}

// Builds a fresh tree for each test with one item of every kind the process may create. names
// lists the entries the loops walk, so an item added to SetUp is tested by them only if it is also
// added there.
class PropertyTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These are 11 bytes, the number the attribute test below counts on.
        file = dir.write("file.txt", "some bytes\n");
        // The umask can take bits from this mode, so the tests compare with what stat reports and
        // not with 0750.
        ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0750), 0);
        ASSERT_EQ(::symlink("file.txt", (dir / "link").c_str()), 0);
        // The target does not exist, so a read that followed the link would fail instead of
        // describing the link.
        ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0640), 0);
        // Gives file.txt a link count of 2 and the tree two names for one inode.
        ASSERT_EQ(::link(file.c_str(), (dir / "hardlink").c_str()), 0);
        // A sparse file: 16 MiB long, one block written.
        const int fd = ::open((dir / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // The byte goes at offset 8 MiB, leaving a hole on both sides. The size is then 16777216
        // while few blocks are allocated, so a block count derived from the size would be caught.
        ASSERT_EQ(::pwrite(fd, "x", 1, 8 << 20), 1);
        ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
        ::close(fd);
        // A socket bound in the folder.
        sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock_path = dir / "sock";
        // sun_path is a short fixed array, and snprintf would cut a longer path and bind the
        // socket elsewhere. The strict comparison leaves room for the closing zero.
        ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The two attributes add 12 and 0 bytes to the total size; the empty one checks that a
        // value without bytes is accepted.
        ASSERT_EQ(::setxattr(file.c_str(), "user.comment", "twelve bytes", 12, 0), 0);
        ASSERT_EQ(::setxattr(file.c_str(), "user.tag", "", 0, 0), 0);
        names = {"file.txt", "folder", "link", "dangling", "fifo", "hardlink", "sparse", "sock"};
        // Device nodes can be made by root only.
        if (::mknod((dir / "chardev").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0 &&
            ::mknod((dir / "blockdev").c_str(), S_IFBLK | 0600, ::makedev(7, 250)) == 0) {
            // Listed only when both nodes could be made, so an ordinary user runs the same tests
            // on the other eight items.
            names.push_back("chardev");
            names.push_back("blockdev");
        }
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when the socket may not have been
        // opened yet; -1 marks that case.
        if (sock >= 0)
            ::close(sock);
    }

    ScratchDir dir{"fsitem-tree", ScratchOptions{0755}};
    std::string file;
    int sock = -1;
    std::vector<std::string> names;
};

// Each item is read through its property and compared with a stat taken just before. Links are
// included, so a getter that follows them would report the target's size, times or mode and fail.
TEST_F(PropertyTree, StatFactsOfEveryKindOfItemMatchStat)
{
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        const stat_oracle s = stat_of(path);
        ASSERT_TRUE(s.ok);
        std::shared_ptr<KT::Error> err;
        const auto size = KT::FS::item_size::from_any(get(path, property_id::item_size, &err));
        // The block count is in units of 512 bytes, whatever block size the file system uses.
        EXPECT_EQ(size, (KT::FS::size_info{s.size, s.blocks, 512}));
        EXPECT_EQ(KT::FS::hardlink_count::from_any(get(path, property_id::hardlink_count)), s.links);
        EXPECT_EQ(KT::FS::content_access_date::from_any(get(path, property_id::content_access_date)), s.atime);
        EXPECT_EQ(KT::FS::content_modification_date::from_any(get(path, property_id::content_modification_date)),
                  s.mtime);
        EXPECT_EQ(KT::FS::metadata_modification_date::from_any(get(path, property_id::metadata_modification_date)),
                  s.ctime);
        // Drops anything the size read left behind, so the check below sees only the error for the
        // creation date.
        err.reset();
        const std::any birth = get(path, property_id::creation_date, &err);
        // A file system without birth times must give no value and the not-implemented code, not a
        // date at the epoch.
        if (s.birth == "0" || s.birth == "-") {
            EXPECT_FALSE(birth.has_value());
            ASSERT_TRUE(err);
            EXPECT_EQ(err->code, KT::FS::not_implemented_code);
        } else {
            EXPECT_EQ(KT::FS::creation_date::from_any(birth), micros(s.birth));
        }
        const auto security = KT::FS::security_info::from_any(get(path, property_id::security_info));
        const auto* posix = dynamic_cast<const KT::FS::POSIXSecurityInformation*>(security.platform().get());
        // The cast gives null when the platform form is not a POSIX one; stopping here keeps the
        // lines below from reading through it.
        ASSERT_NE(posix, nullptr);
        EXPECT_EQ(posix->uid, s.uid);
        EXPECT_EQ(posix->gid, s.gid);
        EXPECT_EQ(posix->mode, s.mode);
        // Total size is the data plus the attribute values. For file.txt that is 11 + 12 = 23 if
        // the file system adds no attributes of its own, and hardlink gives the same because
        // attributes belong to the inode.
        EXPECT_EQ(KT::FS::total_size::from_any(get(path, property_id::total_size)), s.size + xattr_bytes(path));
    }
}

TEST_F(PropertyTree, TypeOfEveryItemMatchesTheModeStatReports)
{
    // Pairs each file type in st_mode with the property that tests for it; at() below throws for a
    // type that is not in the map.
    const std::map<std::uint32_t, property_id> by_mode = {
        {S_IFREG, property_id::is_file},        {S_IFDIR, property_id::is_directory},
        {S_IFLNK, property_id::is_link},        {S_IFIFO, property_id::is_pipe},
        {S_IFSOCK, property_id::is_socket},     {S_IFCHR, property_id::is_char_device},
        {S_IFBLK, property_id::is_block_device}};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        const stat_oracle s = stat_of(path);
        ASSERT_TRUE(s.ok);
        // S_IFMT keeps only the type bits: 0100644 becomes 0100000, which is S_IFREG.
        const property_id expected = by_mode.at(s.raw_mode & S_IFMT);
        EXPECT_EQ(KT::FS::item_type::from_any(get(path, property_id::item_type)), expected);
        // Every item is put to all the type tests and exactly one may say yes, so link must answer
        // is_link and deny is_file although it points to a file.
        for (const auto& [mode, test] : by_mode)
            EXPECT_EQ(std::any_cast<bool>(get(path, test)), test == expected) << static_cast<int>(test);
    }
}

TEST_F(PropertyTree, NamesParentsAndVolumeFollowThePath)
{
    // findmnt -T names the mount that holds the folder. One lookup serves all the items, since
    // they lie directly in it.
    const std::string mount = trimmed(command_output("findmnt -n -o TARGET -T " + sh_quoted(dir.path())));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        EXPECT_EQ(KT::FS::item_name::from_any(get(path, property_id::item_name)).native().str(), name);
        EXPECT_EQ(KT::FS::parent_directory_path::from_any(get(path, property_id::parent_directory_path)).native().str(),
                  dir.path());
        EXPECT_EQ(KT::FS::volume_path::from_any(get(path, property_id::volume_path)).native().str(), mount);
        EXPECT_FALSE(std::any_cast<bool>(get(path, property_id::is_volume)));
    }
    // The counterpart of the check in the loop: the mount point itself is a volume, while nothing
    // inside the scratch folder is.
    EXPECT_TRUE(std::any_cast<bool>(get(mount, property_id::is_volume)));
}

TEST_F(PropertyTree, VolumeFactsMatchStatfs)
{
    // With -f, stat describes the file system; %S is the block size that %b is counted in.
    std::istringstream in(command_output("stat -f -c '%S %b %a' " + sh_quoted(dir.path())));
    std::uint64_t block = 0, blocks = 0, available = 0;
    ASSERT_TRUE(in >> block >> blocks >> available);
    const auto total = KT::FS::volume_size::from_any(get(file, property_id::volume_size));
    // The size is in bytes, with the block count and block size beside it: 1000 blocks of 4096
    // bytes give {4096000, 1000, 4096}.
    EXPECT_EQ(total, (KT::FS::size_info{blocks * block, blocks, static_cast<std::uint32_t>(block)}));
    const auto id = KT::FS::volume_identifier::from_any(get(file, property_id::volume_identifier));
    const auto same = KT::FS::volume_identifier::from_any(get(dir / "folder", property_id::volume_identifier));
    // Validity is checked first because identifiers without a valid form never compare equal,
    // which would make a failure of the next check hard to read.
    EXPECT_TRUE(id.valid());
    EXPECT_TRUE(id == same);
    EXPECT_FALSE(id == KT::FS::VolumeIdentifier());
    // findmnt finds the device behind the folder and blkid reads its UUID. The property answers in
    // capitals, so the text is raised to match. An empty result means there is no UUID to be had,
    // and then the property must have no value either.
    const std::string uuid =
        upper(trimmed(command_output("blkid -o value -s UUID \"$(findmnt -n -o SOURCE -T " + sh_quoted(dir.path()) + ")\"")));
    std::shared_ptr<KT::Error> err;
    const std::any value = get(file, property_id::volume_uuid, &err);
    if (uuid.empty()) {
        EXPECT_FALSE(value.has_value());
    } else {
        EXPECT_EQ(KT::FS::volume_uuid::from_any(value).str(), uuid);
    }
}

// Identity goes by inode, not by name or content: the hard link equals the file, while a copy with
// the same bytes does not.
TEST_F(PropertyTree, HardLinksAreOneItemAndACopyIsAnother)
{
    auto a = KT::FS::Item::make(KT::FS::path(file));
    auto b = KT::FS::Item::make(KT::FS::path(dir / "hardlink"));
    auto copy = KT::FS::Item::make(KT::FS::path(dir.write("copy.txt", "some bytes\n")));
    EXPECT_EQ(a.object()->compare(*b.object()), 0);
    EXPECT_EQ(a.object()->compare(*copy.object()), -1);
    EXPECT_EQ(a.object()->identity(), b.object()->identity());
    auto missing = KT::FS::Item::make(KT::FS::path(dir / "missing"));
    // A missing item gets the default identity instead of an exception, so callers can ask for it
    // without checking exists() first.
    EXPECT_EQ(missing.object()->identity(), (KT::FS::detail::FileIdentity{}));
    EXPECT_FALSE(missing.object()->exists());
}

// --- extended attributes: what each caller may see -------------------------

TEST_F(PropertyTree, TotalSizeCountsOnlyTheAttributesTheCallerMaySee)
{
    // Linux shows trusted.* attributes only to a privileged process, so one file can have two
    // correct totals, depending on who asks.
    if (::geteuid() != 0)
        GTEST_SKIP() << "trusted.* attributes need root";
    if (::setxattr(file.c_str(), "trusted.secret", "0123456789", 10, 0) != 0)
        GTEST_SKIP() << "the file system refuses trusted.* attributes";
    const std::uint64_t as_root = KT::FS::total_size::from_any(get(file, property_id::total_size));
    // Root sees 12 + 10 bytes of values, so the total is 11 + 22 = 33 where no other attributes
    // are set.
    EXPECT_EQ(as_root, 11u + xattr_bytes(file));
    // An ordinary user sees user.* only, as getfattr run by that user does.
    const pid_t pid = ::fork();
    // The child gives up root for good while the parent keeps it. It reports by exit code and
    // leaves through _exit, which skips destructors, so it cannot remove the scratch folder the
    // parent still uses.
    if (pid == 0) {
        // The group goes first: once the user id is no longer root, changing the group would be
        // refused. Code 3 tells a failed switch from a failed check, which gives 1.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        const auto total = KT::FS::total_size::from_any(get(file, property_id::total_size));
        // getfattr is started from the child and so runs as the ordinary user too. It must find
        // the 12 bytes of user.comment alone, for a total of 23.
        const std::uint64_t seen = xattr_bytes(file);
        ::_exit(seen == 12u && total == 11u + seen ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to read, so this must hold before WEXITSTATUS
    // is used.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- ACLs -----------------------------------------------------------------

std::set<std::string> getfacl_lines(const std::string& path)
{
    std::set<std::string> lines;
    // The ids stay numeric, since the tests use ids that need not have names, and headers and
    // effective-rights remarks are left out. The lines go into a set, so entry order does not
    // matter.
    std::istringstream in(command_output("getfacl -n -c -p -E " + sh_quoted(path) + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.insert(line);
    return lines;
}

// Brings the two ACL texts into the form getfacl prints, where default entries carry a prefix:
// "user::rwx" in def becomes "default:user::rwx". A text without a value adds no lines.
std::set<std::string> acl_lines(const std::optional<std::string>& access, const std::optional<std::string>& def)
{
    std::set<std::string> lines;
    for (const auto* text : {&access, &def}) {
        if (!*text)
            continue;
        std::istringstream in(**text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.insert((text == &def ? "default:" : "") + line);
    }
    return lines;
}

// Gives null when the information is not in the Linux form. The pointer is borrowed, so callers
// keep info in a local variable for as long as they use it.
const KT::FS::LinuxSecurityInformation* linux_form(const KT::FS::SecurityInformation& info)
{
    return dynamic_cast<const KT::FS::LinuxSecurityInformation*>(info.platform().get());
}

TEST_F(PropertyTree, AclsMatchGetfacl)
{
    if (std::system(("setfacl -m u:12345:r-x,g:54321:rw- " + sh_quoted(file)).c_str()) != 0 ||
        std::system(("setfacl -d -m u:12345:rwx " + sh_quoted(dir / "folder")).c_str()) != 0)
        GTEST_SKIP() << "the file system takes no ACLs";
    // The three items cover the three cases: an access ACL on the file, a default ACL on the
    // folder, and neither on the fifo.
    for (const std::string name : {"file.txt", "folder", "fifo"}) {
        SCOPED_TRACE(name);
        const auto info = KT::FS::security_info::from_any(get(dir / name, property_id::security_info));
        const auto* acls = linux_form(info);
        ASSERT_NE(acls, nullptr);
        std::set<std::string> ours = acl_lines(acls->access_acl, acls->default_acl);
        if (!acls->access_acl) {
            // No ACL beyond the mode: getfacl prints the mode as one.
            const char* rwx[] = {"---", "--x", "-w-", "-wx", "r--", "r-x", "rw-", "rwx"};
            // Each group of three mode bits picks one text: mode 0640 gives 6, 4 and 0, hence
            // "rw-", "r--" and "---".
            ours.insert(std::string("user::") + rwx[(acls->mode >> 6) & 7]);
            ours.insert(std::string("group::") + rwx[(acls->mode >> 3) & 7]);
            ours.insert(std::string("other::") + rwx[acls->mode & 7]);
        }
        EXPECT_EQ(ours, getfacl_lines(dir / name));
        // An ACL that merely repeats the mode must be left without a value, not filled in from the
        // mode bits.
        EXPECT_EQ(acls->default_acl.has_value(), name == "folder");
        EXPECT_EQ(acls->access_acl.has_value(), name == "file.txt");
    }
}

// Security read from one item is written to another, and getfacl and stat must then find both
// alike. The value from get goes to setProperty unchanged, so the two directions have to agree on
// its form.
TEST_F(PropertyTree, WrittenSecurityGivesTheSameAclsToAnotherItem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving items to other owners needs root";
    if (std::system(("setfacl -m u:12345:r-x,g:54321:rw-,m::rwx " + sh_quoted(file)).c_str()) != 0 ||
        std::system(("setfacl -d -m u:12345:rwx,o::--- " + sh_quoted(dir / "folder")).c_str()) != 0)
        GTEST_SKIP() << "the file system takes no ACLs";
    // Source and target now have different owners, so the uid check below passes only if the write
    // carries the owner over.
    ASSERT_EQ(::chown(file.c_str(), 4321, 1234), 0);
    const std::string other_file = dir.write("other.txt", "x");
    // The target starts with an entry the source lacks; it survives if the write merges ACLs
    // instead of replacing them.
    std::system(("setfacl -m u:999:rwx " + sh_quoted(other_file)).c_str());
    ASSERT_EQ(::mkdir((dir / "other-folder").c_str(), 0700), 0);
    // The order matters: the last pair writes the fifo's plain mode to other.txt after the first
    // pair gave that file an ACL, so the write must also remove an ACL.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {file, other_file}, {dir / "folder", dir / "other-folder"}, {dir / "fifo", other_file}};
    for (const auto& [from, to] : pairs) {
        SCOPED_TRACE(from);
        auto target = KT::FS::Item::make(KT::FS::path(to));
        std::shared_ptr<KT::Error> err;
        EXPECT_TRUE(target.object()->setProperty(get(from, property_id::security_info), property_id::security_info, &err))
            << (err ? err->message.str() : "");
        EXPECT_EQ(getfacl_lines(to), getfacl_lines(from));
        EXPECT_EQ(stat_of(to).uid, stat_of(from).uid);
        EXPECT_EQ(stat_of(to).mode, stat_of(from).mode);
    }
}

TEST_F(PropertyTree, SecurityWrittenOnALinkNeverReachesItsTarget)
{
    // The folder gets an ACL the file does not have, so a write that went through the link would
    // show on the file.
    if (std::system(("setfacl -m u:12345:rwx " + sh_quoted(dir / "folder")).c_str()) != 0)
        GTEST_SKIP() << "the file system takes no ACLs";
    const std::set<std::string> before = getfacl_lines(file);
    const stat_oracle target_before = stat_of(file);
    const std::any wanted = get(dir / "folder", property_id::security_info);
    auto link = KT::FS::Item::make(KT::FS::path(dir / "link"));
    std::shared_ptr<KT::Error> err;
    // The result is not checked, because a link may refuse ACLs or a mode of its own. What counts
    // is that the target stays as it was.
    link.object()->setProperty(wanted, property_id::security_info, &err);
    EXPECT_EQ(getfacl_lines(file), before);
    EXPECT_EQ(stat_of(file).mode, target_before.mode);
}

// --- inode flags ------------------------------------------------------------

std::string lsattr_flags(const std::string& path)
{
    // -d describes a folder itself instead of its contents. The flags are the first word of the
    // line; on a file system without them nothing is read, and the tests take the empty string as
    // their sign to skip.
    std::istringstream in(command_output("lsattr -d " + sh_quoted(path) + " 2>/dev/null"));
    std::string flags;
    in >> flags;
    return flags;
}

bool lsattr_has(const std::string& path, char flag) { return lsattr_flags(path).find(flag) != std::string::npos; }

TEST_F(PropertyTree, FlagsMatchLsattr)
{
    if (lsattr_flags(file).empty())
        GTEST_SKIP() << "the file system keeps no inode flags";
    struct flag_case {
        const char* chattr;
        std::uint32_t bits;
        bool needs_root;
    };
    // bits is the exact set expected after the chattr call. Flags that lsattr shows but that have
    // no counterpart here, such as e for extents on ext4, must not turn up in the property.
    const flag_case cases[] = {
        {"+d", KT::FS::flag_bits::nodump, false},
        {"+i", KT::FS::flag_bits::system_immutable, true},
        {"+a", KT::FS::flag_bits::system_append, true},
        {"+d +i", KT::FS::flag_bits::nodump | KT::FS::flag_bits::system_immutable, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chattr);
        // Passes over single cases instead of skipping the test, so an ordinary user still checks
        // nodump.
        if (c.needs_root && ::geteuid() != 0)
            continue;
        for (const std::string& target : {file, dir / "folder"}) {
            ASSERT_EQ(std::system(("chattr " + std::string(c.chattr) + " " + sh_quoted(target)).c_str()), 0);
            const auto flags = KT::FS::attribute_flags::from_any(get(target, property_id::attribute_flags));
            EXPECT_EQ(flags.flags, c.bits);
            EXPECT_EQ(std::any_cast<bool>(get(target, property_id::is_excluded_from_backup)), lsattr_has(target, 'd'));
            EXPECT_EQ(std::any_cast<bool>(get(target, property_id::is_system_immutable)), lsattr_has(target, 'i'));
            // chattr +i stands for the system flag only, so the user-level immutable property
            // stays false even while that one is set.
            EXPECT_FALSE(std::any_cast<bool>(get(target, property_id::is_immutable)));
            // Clears the flags before the next case so they do not add up, and because an
            // immutable or append-only item could not be deleted with the scratch folder.
            ASSERT_EQ(std::system(("chattr -d -i -a " + sh_quoted(target)).c_str()), 0);
        }
    }
    // Items that keep no flags answer none.
    for (const char* name : {"link", "fifo", "sock"}) {
        EXPECT_EQ(KT::FS::attribute_flags::from_any(get(dir / name, property_id::attribute_flags)).flags, 0u) << name;
    }
}

TEST_F(PropertyTree, WrittenFlagsAreThoseLsattrShows)
{
    if (lsattr_flags(file).empty())
        GTEST_SKIP() << "the file system keeps no inode flags";
    auto item = KT::FS::Item::make(KT::FS::path(file));
    std::shared_ptr<KT::Error> err;
    ASSERT_TRUE(item.object()->setProperty(true, property_id::is_excluded_from_backup, &err));
    EXPECT_TRUE(lsattr_has(file, 'd'));
    if (::geteuid() == 0) {
        // Writing attribute_flags replaces the whole set: a appears, and the d set just before is
        // gone.
        ASSERT_TRUE(item.object()->setProperty(KT::FS::AttributeFlags{KT::FS::flag_bits::system_append},
                                               property_id::attribute_flags, &err));
        EXPECT_TRUE(lsattr_has(file, 'a'));
        EXPECT_FALSE(lsattr_has(file, 'd'));
        // Clearing a flag that is already clear counts as success.
        ASSERT_TRUE(item.object()->setProperty(false, property_id::is_system_immutable, &err));
        ASSERT_TRUE(item.object()->setProperty(KT::FS::AttributeFlags{0}, property_id::attribute_flags, &err));
        EXPECT_FALSE(lsattr_has(file, 'a'));
        ASSERT_TRUE(item.object()->setProperty(true, property_id::is_system_immutable, &err));
        EXPECT_TRUE(lsattr_has(file, 'i'));
        // The flag must be off again at the end, or the scratch folder could not be removed.
        ASSERT_TRUE(item.object()->setProperty(false, property_id::is_system_immutable, &err));
        EXPECT_FALSE(lsattr_has(file, 'i'));
    }
    // Flags that Linux does not keep are refused, not dropped in silence.
    err.reset();
    EXPECT_FALSE(item.object()->setProperty(true, property_id::is_immutable, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, ENOTSUP);
    err.reset();
    // err was reset first, so the code checked below belongs to this write and not to the one
    // before.
    EXPECT_FALSE(item.object()->setProperty(true, property_id::is_hidden, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, ENOTSUP);
}

TEST_F(PropertyTree, AnOrdinaryUserCannotMakeAFileSystemImmutable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a file to another user";
    if (lsattr_flags(file).empty())
        GTEST_SKIP() << "the file system keeps no inode flags";
    // The file is handed to the user the child becomes, so a refusal comes from the flag needing
    // privilege and not from the file belonging to someone else.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // As above, the group is changed while the process may still do so, and 3 marks a switch
        // that failed.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        auto item = KT::FS::Item::make(KT::FS::path(file));
        std::shared_ptr<KT::Error> err;
        const bool ok = item.object()->setProperty(true, property_id::is_system_immutable, &err);
        // The super-user flag is dropped for an ordinary user, so the check
        // afterwards finds it clear.
        ::_exit(!ok && err && err->code == EPERM && err->domain == KT::system_error_domain ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent looks for itself, still as root, so the test does not rest on the child's error
    // alone: the flag must really be clear on disk.
    EXPECT_FALSE(lsattr_has(file, 'i'));
}

}  // namespace
