// Fuzz entry: a disk image (compact form, testing/fuzz/sparse_image.h)
// through vlfs's quick HFS+ check, the gate before a resize and vldupe's
// check of a copy. The check passes, fails with a message, or runs out of
// memory; nothing else.
#include "drivetools/vlfs/vlfs_check.h"
#include "testing/fuzz/fuzz_entry.h"
#include "testing/fuzz/sparse_image.h"

#include <cerrno>

namespace {

void quiet(const char*, ...) {}

} // namespace

void velmora_fuzz::run_one(const std::uint8_t* data, std::size_t size)
{
    velmora_fuzz::sparse_image image(data, size);
    if (!image) return;
    vlfs_set_check_callback(quiet);
    hfs_volume* volume = nullptr;
    if (hfs_volume_open(image.fd(), &volume, nullptr) != 0 || volume == nullptr) return;
    std::string message;
    const int result = hfs_check_volume(volume, &message);
    require(result == 0 || result == EROFS || result == ENOMEM, "the check answered an unexpected code");
    require((result == 0) == message.empty(), "a failed check without a message, or a passed one with one");
    for (const hfs_fork_data* fork : {&volume->header.allocationFile, &volume->header.extentsFile,
                                      &volume->header.catalogFile, &volume->header.attributesFile,
                                      &volume->header.startupFile})
        (void)hfs_check_fork(volume, fork);
    hfs_volume_free(volume);
}
