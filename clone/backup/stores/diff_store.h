// KT::FSDiffStore, the comparison store: walked like the file store, it
// compares each source item with its counterpart under the target root and
// writes one group of DIFF lines when they differ. It never changes the
// target.
//
//     DIFF,7,FILEID,"/src/a.txt"
//     DIFF,7,PEER,"/backup/a.txt"
//     DIFF,7,DATA,"Data does not match: …"
//     DIFF,7,EOF,
//
// Group numbers come from one process-wide counter (the first group is 1).
// For a folder, each target item without a source counterpart gets a group
// of its own, its FILEID naming the missing source path.
#pragma once

#include "backupconfig/store.h"

#include <atomic>
#include <cstdint>

namespace KT {

namespace backup {
extern std::atomic<std::uint64_t> diffGroupCounter;

// The name of a difference kind in a DIFF line; UNK for a value that is
// not one of the kinds (values are never split into bits).
const char* diff_kind_name(int kind);
}  // namespace backup

class FSDiffStore final : public backup::Store {
public:
    static constexpr char type_text[] = "1CED7A7816224F6291D856D65B574F68";

    explicit FSDiffStore(const BackupLocation& location);

    const char* type() const override { return type_text; }
    const kestrune::u8string& root() const override { return rootText_; }
    FS::path rootPath() const override { return FS::path(rootText_); }
    std::int64_t syncItem(const FS::Item& source, const FS::path& relative, backup::State& state) override;
    std::int64_t postSyncItem(const FS::Item&, const FS::path&, backup::State&) override { return 0; }
    // Always empty: the engine walks the sources in full.
    std::list<BackupItem> items() override { return {}; }
    std::list<BackupComputer> computers() override;

    // Probed (kind probe): only a location whose scheme is the type text.
    static std::unique_ptr<backup::Store> create(const BackupLocation& location, make_kind kind);

private:
    kestrune::u8string rootText_;
};

// Registers the comparison store under its type text (once).
void register_diff_store();

}  // namespace KT
