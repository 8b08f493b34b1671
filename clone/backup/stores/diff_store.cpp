/*
 * Reports how the target differs from the source as numbered groups of DIFF lines, and syncItem
 * copies nothing. The walk hands syncItem one source item at a time, which is compared with the
 * item at the same place in the target. For a folder on both sides it also looks for names that
 * exist in the target alone. Stores are built by create, which register_diff_store enters under
 * type_text.
 */
#include "clone/backup/stores/diff_store.h"

#include "backupconfig/copy/item_compare.h"
#include "clone/backup/output_line.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace KT {

namespace backup {

// Shared by every store in the process, so group numbers don't repeat between them. It is raised
// before use, so the first group is 1.
std::atomic<std::uint64_t> diffGroupCounter{0};

// Matches whole values, not single bits: 24 is 8 + 16 and has its own name, SEC, while a mix such
// as 3 gives UNK.
const char* diff_kind_name(int kind)
{
    switch (kind) {
    case 0: return "ERROR";
    case 1: return "DATA";
    case 2: return "METADATA";
    case 4: return "DATE";
    case 8: return "PERMS";
    case 16: return "ACL";
    case 24: return "SEC";
    case 32: return "XATTR";
    default: return "UNK";
    }
}

}  // namespace backup

namespace {

// Takes the number once, so that a reader can put a group together by it: "DIFF,7,FILEID,",
// "DIFF,7,PEER,", a line per difference, then "DIFF,7,EOF,".
void write_group(const FS::path& source, const FS::path& peer, const std::vector<FS::Difference>& differences)
{
    const std::uint64_t n = ++backup::diffGroupCounter;
    const std::string head = "DIFF," + std::to_string(n) + ",";
    backup::write_line(head + "FILEID," + backup::quote_path(source.c_str()) + "\n");
    backup::write_line(head + "PEER," + backup::quote_path(peer.c_str()) + "\n");
    for (const auto& d : differences)
        backup::write_line(head + backup::diff_kind_name(d.kind) + "," + backup::quote_path(d.message) + "\n");
    backup::write_line(head + "EOF,\n");
}

// Equal items write nothing and use up no group number.
void compare_and_write(const FS::Item& source, const FS::Item& peer)
{
    const auto differences = FS::Compare(source, peer, FS::compare_all);
    if (!differences.empty())
        write_group(source.path(), peer.path(), differences);
}

// The names in `folder`, sorted so that the groups come in a stable order.
std::vector<std::string> sorted_names(const std::string& folder)
{
    // A folder that can't be opened gives an empty list, so its extra names go unreported without
    // an error.
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        // Copied at once, because the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

FSDiffStore::FSDiffStore(const BackupLocation& location) : backup::Store(location), rootText_(location.text()) {}

std::int64_t FSDiffStore::syncItem(const FS::Item& source, const FS::path& relative, backup::State& state)
{
    const FS::path base = placePath(state);
    const FS::path peerPath = relative.empty() ? base : base / relative.native();
    const FS::Item peer = FS::Item::make(peerPath);
    compare_and_write(source, peer);

    // Items only the target has: the walk never meets them.
    struct stat s {}, t {};
    // lstat doesn't follow links, so a link to a folder on either side is not listed.
    if (::lstat(source.path().c_str(), &s) == 0 && S_ISDIR(s.st_mode) && ::lstat(peerPath.c_str(), &t) == 0 &&
        S_ISDIR(t.st_mode)) {
        for (const auto& name : sorted_names(peerPath.c_str())) {
            const auto component = kestrune::u8string::from_native(name);
            const FS::path counterpart = source.path() / component;
            struct stat c {};
            // errno is read only when lstat has failed. Any error but ENOENT, such as EACCES,
            // leaves open whether the source has the name, so it is skipped.
            if (::lstat(counterpart.c_str(), &c) == 0 || errno != ENOENT)
                continue;
            // Compares a source that doesn't exist with the target's item. A folder found this way
            // is compared itself, but its contents are not listed here.
            compare_and_write(FS::Item::make(counterpart), FS::Item::make(peerPath / component));
        }
    }
    // The same value whether or not differences were found; they show in the output alone.
    return 0;
}

std::list<BackupComputer> FSDiffStore::computers() { return {BackupComputer::current()}; }

std::unique_ptr<backup::Store> FSDiffStore::create(const BackupLocation& location, make_kind kind)
{
    // The scheme is checked only when probing, where null turns the location down. Other kinds
    // build the store whatever the scheme.
    if (kind == probe && location.scheme().str() != type_text) {
        if (auto log = KT::trace::global_logger())
            log->write(0, 0, 6, "diff store ignored '%s'", location.text().c_str());
        return nullptr;
    }
    return std::make_unique<FSDiffStore>(location);
}

void register_diff_store()
{
    // A local static is built on the first call only, so repeated calls register the type once.
    static backup::Store::Registrar once(FSDiffStore::type_text, &FSDiffStore::create);
}

}  // namespace KT
