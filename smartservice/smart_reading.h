// The S.M.A.R.T. status of a whole disk, read through smartmontools
// (`smartctl --json -a`), as one status code and whether the drive's health
// check itself answered.
//
//   dmservice::reader_options o;                  // /usr/sbin/smartctl, /sys, /dev
//   auto r = dmservice::read_smart_status("sda", o);
//   r.status     // 0 verified, -2 not supported, -1 failed, 1..25 (codes below)
//   auto bytes = dmservice::encode_reply(r);      // the 5-byte answer of the service
//
// Mapping of smartctl's document (its documented JSON fields):
// - no "smart_support" object, or "available": false: -2 (not supported);
// - no "smart_status" (the health check did not answer): -1;
// - ATA: a failed health check ("smart_status.passed": false) or an
//   attribute at or past its threshold ("when_failed": "now") is failing:
//   the code of the current self-test execution status
//   ("ata_smart_data.self_test.status.value", upper four bits) by the table
//   below; a self-test status of 0 (last test completed without error) gives
//   21 then, since a drive past a threshold is not "verified";
// - ATA, not failing: the last self-test in the log
//   ("ata_smart_self_test_log.standard.table[0]"), or the current execution
//   status, that ended in a failure (3 to 8) gives its code; otherwise 0;
// - NVMe: a critical warning ("nvme_smart_health_information_log.
//   critical_warning" not 0) or a failed health check gives 21; a failed
//   last self-test ("nvme_self_test_log.table[0].self_test_result.value"
//   5 to 7) gives 20, 21 and 24 for a fatal error, a failed segment of
//   unknown and of known number; otherwise 0.
// The service never switches S.M.A.R.T. on or off: `-a` only reads.
#pragma once

#include "platform/foundation/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dmservice {

inline constexpr std::int32_t kSMARTNotSupported = -2;
inline constexpr std::int32_t kSMARTOSError = -1;
inline constexpr std::int32_t kSMARTVerified = 0;
inline constexpr std::int32_t kSMARTUnknownFailure = 21;

struct smart_reading {
    std::int32_t status = kSMARTOSError;
    bool succeeded = false;  // the drive's health check answered
};

// The code of an ATA self-test execution status (0 to 15).
std::int32_t self_test_status_code(unsigned execution_status);

// The reading that a smartctl JSON document describes; -1, not succeeded,
// for a document that cannot be parsed.
smart_reading reading_from_smartctl_json(std::string_view json);

struct reader_options {
    std::string smartctl = "/usr/sbin/smartctl";
    std::string sysfs_root = "/sys";
    std::string dev_folder = "/dev";
    // How long smartctl may take before the reading counts as failed.
    double time_limit = 60;
};

// smartctl's JSON document (`--json -a`) of the whole disk of a kernel name;
// none without running anything for a name that is not a whole disk the
// disk table knows, and none when smartctl did not end by itself.
std::optional<ns::Data> smartctl_document(const std::string& bsd_name, const reader_options& options);

// Reads the status of the whole disk of a kernel name. A name that is not a
// whole disk the disk table knows answers -1 without running anything.
smart_reading read_smart_status(const std::string& bsd_name, const reader_options& options = {});

// The service's answer: 4 bytes of the status (little-endian), 1 byte that
// is 1 when the health check answered.
ns::Data encode_reply(const smart_reading& reading);
// None unless exactly 5 bytes.
std::optional<smart_reading> decode_reply(const ns::Data& data);

}  // namespace dmservice
