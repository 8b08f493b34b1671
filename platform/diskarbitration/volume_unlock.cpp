/*
 * Tests, opens and closes LUKS volumes through libcryptsetup. Nothing is remembered between calls:
 * the mapping name is derived afresh from the UUID in the header, which is how a lock finds the
 * mapping an earlier unlock made. libcryptsetup's negative errno values are turned into positive
 * ones for callers.
 */
#include "platform/diskarbitration/volume_unlock.h"

#include "platform/iokit/device_names.h"

#include <libcryptsetup.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace diskarb {

namespace {

struct crypt_closer {
    void operator()(crypt_device* cd) const { crypt_free(cd); }
};
using crypt_handle = std::unique_ptr<crypt_device, crypt_closer>;

// The device with its LUKS header loaded; null (with the errno) otherwise.
crypt_handle load(const std::string& path, int& error)
{
    crypt_device* cd = nullptr;
    if (const int r = crypt_init(&cd, path.c_str()); r < 0) {
        error = -r;
        return nullptr;
    }
    // The handle takes ownership before the header is read, so the early return below also frees
    // the context.
    crypt_handle handle(cd);
    // CRYPT_LUKS accepts both LUKS1 and LUKS2. Whatever the cause, a failed load is reported as
    // EINVAL, while a failed crypt_init keeps its own errno.
    if (crypt_load(cd, CRYPT_LUKS, nullptr) < 0) {
        error = EINVAL;
        return nullptr;
    }
    error = 0;
    return handle;
}

// The kernel name of the device-mapper device of a mapping ("dm-3").
std::string mapped_kernel_name(const std::string& mapping, const request_places& places)
{
    struct stat st {};
    // stat follows a symbolic link under mapper to the device node, whose major and minor numbers
    // then lead to the kernel name. Anything but a block device gives an empty name.
    if (::stat((places.dev_folder + "/mapper/" + mapping).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    return iokit::device_names(places.sysfs_root).name_for_device_number(::major(st.st_rdev), ::minor(st.st_rdev));
}

}  // namespace

secret& secret::operator=(secret&& other) noexcept
{
    // Without this test a self-assignment would wipe the only copy. The old bytes are wiped before
    // the move, since the vector would release their memory without clearing it.
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.wipe();
    }
    return *this;
}

void secret::wipe()
{
    // explicit_bzero is used because a compiler may drop a plain memset on memory about to be
    // freed. It has to run before clear(), while size() still covers the bytes.
    if (!bytes_.empty())
        ::explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
}

std::string luks_mapping_name(const std::string& device_path)
{
    int error = 0;
    auto cd = load(device_path, error);
    if (!cd)
        return {};
    const char* uuid = crypt_get_uuid(cd.get());
    return uuid && *uuid ? std::string("luks-") + uuid : std::string();
}

int check_passphrase(const std::string& device_path, const secret& passphrase)
{
    int error = 0;
    auto cd = load(device_path, error);
    if (!cd)
        return error;
    // No name: the key slots are only tried, nothing is unlocked.
    const int r = crypt_activate_by_passphrase(cd.get(), nullptr, CRYPT_ANY_SLOT, passphrase.data(), passphrase.size(), 0);
    // Success is the number of the slot that opened, so slot 1 becomes 0 here, as does slot 0.
    return r >= 0 ? 0 : (r == -EPERM ? EPERM : -r);
}

unlock_result unlock_volume(const std::string& bsd_name, const secret& passphrase, const request_places& places,
                            bool read_only)
{
    if (!iokit::device_names(places.sysfs_root).exists(bsd_name))
        return {ENOENT, "no such disk: " + bsd_name, {}};
    const std::string path = places.dev_folder + "/" + bsd_name;
    int error = 0;
    auto cd = load(path, error);
    if (!cd)
        return {error, bsd_name + " is not a LUKS volume", {}};
    const char* uuid = crypt_get_uuid(cd.get());
    if (!uuid || !*uuid)
        return {EINVAL, bsd_name + " has no UUID", {}};
    const std::string mapping = std::string("luks-") + uuid;
    // The status is asked by name alone, without a device context.
    if (crypt_status(nullptr, mapping.c_str()) == CRYPT_ACTIVE) {
        // Unlocked already: answered only for a passphrase that opens it.
        const int r = crypt_activate_by_passphrase(cd.get(), nullptr, CRYPT_ANY_SLOT, passphrase.data(),
                                                   passphrase.size(), 0);
        if (r < 0)
            return {r == -EPERM ? EPERM : -r, "the passphrase does not unlock " + bsd_name, {}};
        const std::string unlocked = mapped_kernel_name(mapping, places);
        // The mapping is active, but if no kernel name can be found for it the caller gets EBUSY
        // instead of a success without a device.
        return {unlocked.empty() ? EBUSY : 0, unlocked.empty() ? mapping + " exists already" : "", unlocked};
    }
    const int r = crypt_activate_by_passphrase(cd.get(), mapping.c_str(), CRYPT_ANY_SLOT, passphrase.data(),
                                               passphrase.size(), read_only ? CRYPT_ACTIVATE_READONLY : 0);
    // Activation can fail before any key slot is tried (no device-mapper):
    // a wrong passphrase is still told apart by trying the slots alone.
    if (r < 0 && r != -EPERM &&
        crypt_activate_by_passphrase(cd.get(), nullptr, CRYPT_ANY_SLOT, passphrase.data(), passphrase.size(), 0) ==
            -EPERM)
        return {EPERM, "the passphrase does not unlock " + bsd_name, {}};
    // A wrong passphrase gets its own message; other failures carry the system's error text.
    if (r < 0) {
        if (r == -EPERM)
            return {EPERM, "the passphrase does not unlock " + bsd_name, {}};
        return {-r, "unlocking " + bsd_name + " failed: " + std::strerror(-r), {}};
    }
    const std::string unlocked = mapped_kernel_name(mapping, places);
    return {0, {}, unlocked};
}

request_result lock_volume(const std::string& bsd_name, const request_places& places)
{
    const std::string path = places.dev_folder + "/" + bsd_name;
    const std::string mapping = luks_mapping_name(path);
    // A device without a LUKS header and a volume that is merely locked both end here with EINVAL.
    if (mapping.empty() || crypt_status(nullptr, mapping.c_str()) != CRYPT_ACTIVE)
        return {EINVAL, bsd_name + " is not unlocked", {}};
    crypt_device* cd = nullptr;
    // The context is now built from the active mapping, not from the header on the device as in
    // load.
    if (crypt_init_by_name(&cd, mapping.c_str()) < 0)
        return {EINVAL, bsd_name + " is not unlocked", {}};
    crypt_handle handle(cd);
    // A mapping still in use, for instance by a mounted file system, is not removed, and the error
    // is passed on as a positive errno.
    const int r = crypt_deactivate(cd, mapping.c_str());
    if (r < 0)
        return {-r, "locking " + bsd_name + " failed: " + std::strerror(-r), {}};
    return {};
}

}  // namespace diskarb
