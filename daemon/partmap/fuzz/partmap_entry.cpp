// Fuzz entry: a disk image (compact form, testing/fuzz/sparse_image.h)
// through the partition-map engines as the daemon drives them: detection,
// the table handle's listings, the GPT engine's read-only open (with its
// repairs in memory) and, when the choice byte asks, the editing commands:
// adding a partition, rebuilding the hybrid MBR, deleting, writing an Apple
// map back, changing entry 1 in place under the map's digest. Every
// partition the GPT engine lists lies on the disk; the map's digest is taken
// of whatever the image holds.
//
// choice bits: 1 edit; 2 add an MSDOS partition (hybrid MBR slot) rather
// than an HFS+ one; 4 add over all free space rather than 1 MiB; 8 delete
// entry 1 afterwards; 16 change entry 1 to 2 MiB at 1 MiB first.
#include "daemon/partmap/gpt.h"
#include "daemon/partmap/pt_digest.h"
#include "daemon/partmap/pt_table.h"
#include "daemon/runner/mem_buf.h"
#include "testing/fuzz/fuzz_entry.h"
#include "testing/fuzz/sparse_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

using velmora_fuzz::require;

void list_table(const std::string& path, int mode)
{
    auto table = pt_open(path.c_str(), pt_type_unknown, mode);
    if (!table) return;
    for (const auto& listers : {pt_display_listers(), pt_complete_listers()}) {
        MemBuf list = membuf_make(pt_list_increment);
        (void)pt_get_partitions(table.get(), &list, listers);
        membuf_free(&list);
    }
    pt_close(table);
}

void list_gpt(const std::string& path)
{
    const int fd = gpt_open_device_readonly(path.c_str());
    if (fd < 0) return;
    const std::int64_t sectors = gpt_current().sectors();
    MemBuf list = membuf_make(pt_list_increment);
    (void)gpt_get_partitions(fd, &list, pt_list_form::complete);
    for (int i = 0; i < list.count; ++i) {
        const pt_partition* row = membuf_at<pt_partition>(list, static_cast<std::size_t>(i));
        require(row->start >= 0 && row->size >= 0 && row->size <= sectors - row->start,
                "a listed GPT partition reaches past the disk");
    }
    membuf_free(&list);
    if (auto mbr = mbr_mbr(fd)) (void)mbr_is_hybrid(*mbr);
    gpt_close_device(fd);
}

void edit(const std::string& path, std::uint8_t choice)
{
    auto table = pt_open(path.c_str(), pt_type_unknown, O_RDWR);
    if (!table) return;
    if ((choice & 16) != 0) {
        if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            table->expected_digest = pt_map_digest(fd);
            ::close(fd);
        }
        pt_entry_change change;
        change.start = 2048;
        change.size = 4096;
        (void)pt_change_partition(table.get(), 1, change);
        table->expected_digest.reset();
    }
    pt_partition request;
    std::memset(&request, 0, sizeof request);
    std::strcpy(request.type, (choice & 2) != 0 ? "MSDOS" : "hfs");
    std::strcpy(request.name, "fuzz");
    request.size = (choice & 4) != 0 ? 0 : 2048;
    request.flags = (choice & 2) != 0 ? pt_flag_bootable : 0;
    (void)pt_add_partition(table.get(), request);
    if ((choice & 8) != 0) (void)pt_delete_partition(table.get(), 1);
    (void)pt_write_apple_map(table.get());
    pt_close(table);

    const int fd = gpt_open_device(path.c_str());
    if (fd < 0) return;
    if (auto mbr = mbr_mbr(fd)) (void)mbr_make(fd, *mbr);
    gpt_close_device(fd);
}

} // namespace

void velmora_fuzz::run_one(const std::uint8_t* data, std::size_t size)
{
    velmora_fuzz::sparse_image image(data, size);
    if (!image) return;
    (void)pt_detect_type(image.fd());
    (void)pt_map_digest(image.fd());
    const std::string path = image.path();
    list_table(path, O_RDONLY);
    list_gpt(path);
    if ((image.choice() & 1) != 0) {
        edit(path, image.choice());
        list_gpt(path);
    }
}
