// Inside platform/volumes: reading a table file through libmount.
#pragma once

#include <libmount/libmount.h>

#include <functional>
#include <string>
#include <system_error>

namespace volumes::detail {

// Each entry of a file that parse (mnt_table_parse_file, _fstab, _swaps)
// reads, in the file's order, lines that do not parse left out; ec set
// when it cannot be read.
void each_entry(const std::string& file, int (*parse)(libmnt_table*, const char*), std::error_code& ec,
                const std::function<void(libmnt_fs*)>& entry);

}  // namespace volumes::detail
