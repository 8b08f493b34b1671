// logsift --expire: the rotation of trace-log folders, run by hand.
//
// In a folder and its sub-folders, trace logs last modified more than a day
// ago are cut back to the three newest, which are zipped; of the rejects
// sidecars the newest stays, the one before it is zipped and the older ones
// are removed. Only trace logs are touched ("x.tlg", "x.tlg.zip",
// "rejects-x.tlg", "rejects-x.tlg.zip"): any other file in the folder stays
// as it is, and a folder that is not inside a logs folder (the user's or the
// machine's, trace/log_folders.h) is refused.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace KT::trace {

// Names the expiry may zip or remove.
bool is_trace_log_name(std::string_view name) noexcept;

// The folders under which expiry is allowed: the logs root of this process
// (which honours the test override of trace/log_folders.h) and the
// machine's logs folder, each resolved; those that do not exist are left
// out.
std::vector<std::string> expiry_roots();

// True when `folder`, resolved, is one of the roots or lies below one.
bool inside_logs_folder(const std::string& folder, const std::vector<std::string>& roots);

// The rotation of one folder, limited to trace logs. time_limit_us:
// microseconds since 1970 UTC; options: rotation_options of
// trace/rotation.h. Errors of listing a folder go to ec; never throws.
void expire_trace_logs(const std::string& folder, std::int64_t time_limit_us, std::uint64_t options,
                       std::error_code& ec) noexcept;

// What --expire does for one input: checks the folder, expires with a limit
// of now less 24 hours, compression on and three kept. A failure is written
// to `err` as "Expire exception: Expire old logs failed. <folder>: <error>".
void expire_folder(const std::string& folder, std::ostream& err);

}  // namespace KT::trace
