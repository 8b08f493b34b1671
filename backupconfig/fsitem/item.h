// KT::FS::Item: a shared handle to one file-system item, known by its path,
// that answers its identity and reads and writes its typed properties
// (property.h) one at a time or in batches with a report per property.
//
//     KT::FS::Item item = KT::FS::Item::make("/srv/data/report.txt");
//     std::shared_ptr<KT::Error> err;
//     auto values = item.object()->getProperties(
//         {KT::FS::property_id::item_size, KT::FS::property_id::security_info}, &err);
//     // err, when a property could not be read: code -2 with the failures
//     // under "kt.fs.item.unset_pids" and the item's path under
//     // "kt.error.suberr".
//
// Reads never follow a final symbolic link; failures of the file system go
// into the error slot, and only wrong use by the caller throws (a read-only
// property in a batch write, a box of the wrong type).
#pragma once

#include "backupconfig/fsitem/property.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace KT::FS {

// The user-information key of the per-property failures of a batch.
inline constexpr char unset_pids_key[] = "kt.fs.item.unset_pids";

namespace detail {

// Device and inode of the item itself; both 0 when lstat fails.
struct FileIdentity {
    std::int32_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class Item {
public:
    explicit Item(path p, bool canonical = false) : path_(std::move(p)), canonical_(canonical) {}
    virtual ~Item();
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    // The item's path, resolved once on first use when it was made empty.
    const path& itemPath();
    bool canonical() const { return canonical_; }

    virtual FileIdentity identity() const = 0;
    // 0 for the same item, -1 otherwise.
    virtual int compare(Item& other) = 0;
    virtual bool exists() = 0;
    virtual std::any getProperty(property_id which, error_slot error);
    virtual property_values getProperties(const property_set& which, error_slot error);
    virtual bool setProperty(const std::any& value, property_id which, error_slot error);
    virtual bool setProperties(const property_values& values, error_slot error);
    virtual void clearPropertyCache() {}
    virtual void clearCachedProperty(property_id) {}

protected:
    // Gives the path of an item made without one; the base throws
    // std::runtime_error "FS::Item empty path!".
    virtual path resolvePath();

private:
    path path_;
    std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
    bool canonical_ = false;
};

// Writes the trace record of a path of 1024 bytes or more.
void trace_long_path(const path& p);

// The Linux item: the path with the statx family of calls.
class POSIX : public Item {
public:
    using Item::Item;
    FileIdentity identity() const override;
    int compare(Item& other) override;
    bool exists() override;
};

}  // namespace detail

using item_path = KT::FS::path;

// Cache modes of the handle's property reads.
inline constexpr int cache_reload = 0;  // forget what the item cached and read again
inline constexpr int cache_item = 1;    // through the item's own cache
inline constexpr int cache_shared = 2;  // through the process's shared property cache
// The process-wide cap on every requested mode (the smaller one is used);
// it starts at 3, so nothing is capped until a program lowers it.
int cache_mode_limit();
void set_cache_mode_limit(int limit);

class Item {
public:
    Item() = default;
    explicit Item(std::shared_ptr<detail::Item> object) : object_(std::move(object)) {}
    // A Linux item for the path.
    static Item make(const item_path& p) { return Item(std::make_shared<detail::POSIX>(p)); }
    // A Linux item for the path, made canonical first (links, "." and ".."
    // resolved against the current folder) when `canonical` is non-zero.
    // An empty path throws std::invalid_argument "path is empty.".
    static Item make(const item_path& p, int canonical);

    // The same handle when it was made canonical, else a canonical one.
    Item canonical() const;
    // The handle of the folder holding the item (the root for the root).
    Item parentItem() const;
    // 0 for the same item (device and inode), -1 otherwise or when the
    // other handle is empty.
    int compare(const Item& other) const;
    std::uint64_t fileNumber() const { return object_->identity().inode; }
    // True when the item lies strictly inside `folder` on the same volume;
    // paths compare after both are made canonical, never by folded case.
    bool isSameVolume(const Item& folder) const;

    // Property reads in a cache mode (see cache_reload...cache_shared),
    // capped by cache_mode_limit().
    std::any getProperty(property_id which, error_slot error, int mode) const;
    property_values getProperties(const property_set& which, error_slot error, int mode) const;
    // Writes; a read-only property throws property_readonly_error. What the
    // item and the shared cache knew of it is forgotten afterwards.
    bool setProperty(const std::any& value, property_id which, error_slot error) const;
    bool setProperties(const property_values& values, error_slot error) const;
    // Forgets the item's cached values and its shared-cache entry.
    void refresh() const;

    bool isDirectory(int mode) const;
    bool isVolume(int mode) const;
    // `shared` non-zero reads through the shared cache, zero afresh.
    bool isMountTrigger(int shared) const;
    VolumeIdentifier volumeIdentifier(int mode) const;
    // The root of a mounted volume, or a mount trigger.
    bool isMountPoint() const;
    void swap(Item& other) noexcept { object_.swap(other.object_); }

    const item_path& path() const { return object_->itemPath(); }
    const std::shared_ptr<detail::Item>& object() const { return object_; }
    explicit operator bool() const { return static_cast<bool>(object_); }

private:
    std::shared_ptr<detail::Item> object_;
};

// A boolean property of the item; false when it cannot be read.
bool property_flag(const Item& item, property_id which);

// Empty values for default arguments, made once.
inline const Item empty_item{};
inline const property_set empty_property_set{};
inline const property_values empty_property_values{};

}  // namespace KT::FS
