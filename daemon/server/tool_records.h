// The command lines velmorad gives the surface-scan, secure-erase and
// block-copy tools, and the reading of their output records, as plain
// functions over the request and the record text so that each rule is
// tested without a tool or a client (the command server wires them to its
// commands in disk_commands.cpp).
//
//   auto args = vl_scan_arguments(request, bundle, "/dev/sdb");
//   VLScanRecord r = vl_scan_record(line, state, ::time(nullptr), results);
//   if (r.report) send(*r.report);
//
// Device paths are decided by the caller (only names the disk table knows);
// these functions never look at the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

// --- surface scan ----------------------------------------------------------

// vlscan's arguments after the program: "-B" bundle (left out when bundle is
// empty), "-L", "-b" block, "-z", "-t" 0|1, "-s", "-e", "-m", then the
// device when one is given. "block" counts only as a whole number of 0 or
// more; anything else is read as 0.
std::vector<std::string> vl_scan_arguments(const ns::Dict& request, const std::string& bundle,
                                           const std::optional<std::string>& device);

// What the scan command keeps between records.
struct VLScanState {
    std::optional<std::uint64_t> totalBlocks; // from the INFO record: the device opened
    std::int64_t lastUpdate = 0;              // second of the last report
};

struct VLScanRecord {
    std::optional<ns::Dict> report; // progress report to send now
    bool fin = false;               // stop reading: later lines stay unread
    std::string trace;              // a line to trace at level 2, when not empty
};

// Reads one line of vlscan's output at time now (whole seconds); errors go
// into results ("error", "info", "not_started").
VLScanRecord vl_scan_record(const std::string& line, VLScanState& state, std::int64_t now, ns::Dict& results);

// --- secure erase ----------------------------------------------------------

// The fill-scheme word for "numpasses" (and "data" for the user pattern);
// none when the user pattern has no value.
std::optional<std::string> vl_shred_scheme(const ns::Dict& request);

// vlse's arguments after the program for an erase of targets (a device or
// the paths), or of the free space of the volume mounted at mountPoint when
// it is given; none when the scheme cannot be made.
std::optional<std::vector<std::string>> vl_shred_arguments(const ns::Dict& request, const std::string& bundle,
                                                           const std::vector<std::string>& targets,
                                                           const std::optional<std::string>& mountPoint);

struct VLShredRecord {
    std::optional<ns::Dict> report;
    bool stop = false;      // stop reading (and, with failed, the tool)
    bool failed = false;    // "error" and "info" were set in results
    std::string trace;      // a line to trace, when not empty
    int traceLevel = 2;
};

// Reads one line of vlse's output; the scratch keys of a free-space erase
// live in results.
VLShredRecord vl_shred_record(const std::string& line, ns::Dict& results);

// --- block copy ------------------------------------------------------------

struct VLDuplicateRecord {
    enum class Kind { progress, prompt, warning, error, debug, unknown } kind = Kind::unknown;
    std::optional<ns::Dict> report;  // to the client (progress, or a bad-block prompt)
    std::optional<std::string> answer; // to write to the tool at once
    std::string trace;
    int traceLevel = 5;
};

// Reads one line of vldupe's output at time now; lastUpdate is the command's
// second of the last progress report; errors go into results.
VLDuplicateRecord vl_duplicate_record(const std::string& line, std::int64_t& lastUpdate, std::int64_t now,
                                      ns::Dict& results);

// --- file-system checks ----------------------------------------------------

enum class VLFsckVariant { check, repair, rebuild };

// The checker program (a name in the tools folder) and its arguments for a
// request of the variant on device; none when the type has no checker, the
// variant does not apply to it, or (check) the volume is mounted read-write
// and the type allows no live check. mountedWritable is asked only for a
// check.
struct VLFsckCommand {
    std::string tool;
    std::vector<std::string> args;
    bool quick = false; // vlfs -c: "CK" lines instead of messages
};
std::optional<VLFsckCommand> vl_fsck_command(const ns::Dict& request, VLFsckVariant variant, const std::string& device,
                                             bool mountedWritable);

// The client's report for one checker message (empty: nothing to send).
ns::Dict vl_fsck_message_report(const ns::Dict& message);

// One line of vlfs -c: a report (empty: none), and whether it was an error
// that ends the reading.
struct VLFsckQuickRecord {
    ns::Dict report;
    bool error = false;
    bool step = false;
};
VLFsckQuickRecord vl_fsck_quick_record(const std::string& line);

// --- volume format ---------------------------------------------------------

// A FAT volume name: upper case; when every character has a Windows-1252
// code, without . : \ / * ? < > | and cut to 11 characters, else empty; an
// empty result is "UNTITLED".
std::string vl_fat_volume_name(const std::string& name);
// An exFAT volume name: without : \ / * ? < > | and cut to the 11
// characters that an exFAT label holds.
std::string vl_exfat_volume_name(const std::string& name);

// The formatter (a name in the tools folder) and its arguments for a
// volumeInit: request on device; none for a type that has no formatter.
struct VLFormatCommand {
    std::string tool;
    std::vector<std::string> args;
    bool apfs = false; // no device preparation
};
std::optional<VLFormatCommand> vl_format_command(const ns::Dict& request, const std::string& device);
