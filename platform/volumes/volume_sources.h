// Where the process's volume lookups read: the mountinfo file and the UUID
// source. Both are the kernel's and libblkid's unless a test puts others in
// their place for a while:
//
//     volumes::scoped_sources fake({fixture_mountinfo, fake_uuids});
//     ... // every lookup of the process now reads the fixture
//
// Nothing here reads the environment: the sources change only through this
// interface, in the process itself.
#pragma once

#include "platform/volumes/filesystem_uuid.h"
#include "platform/volumes/mount_table.h"

#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace volumes {

struct volume_sources {
    std::string mountinfo = default_mountinfo;
    std::shared_ptr<uuid_source> uuids;  // null: the libblkid source
};

// The sources in use (the null UUID source already replaced by the libblkid
// one). Any thread.
volume_sources current_sources();
// Puts `sources` in place and gives back the ones it replaces. An empty
// mountinfo path means the kernel's. Any thread.
volume_sources set_sources(volume_sources sources);

// Replaces the sources for its lifetime.
class scoped_sources {
public:
    explicit scoped_sources(volume_sources sources) : saved_(set_sources(std::move(sources))) {}
    ~scoped_sources() { set_sources(std::move(saved_)); }
    scoped_sources(const scoped_sources&) = delete;
    scoped_sources& operator=(const scoped_sources&) = delete;

private:
    volume_sources saved_;
};

// A fresh snapshot of the mount table from the current mountinfo file.
mount_table read_mount_table(std::error_code& ec);

// The UUID text of the volume that holds `path` (mount_table::locate with a
// fresh snapshot, then the current UUID source). Empty with the error when
// the table, the item or its mount cannot be found or the device cannot be
// read; empty with ec = 0 when the volume has no UUID.
std::string volume_uuid_for_path(const std::string& path, std::error_code& ec);

}  // namespace volumes
