// The anonymous machine identifier: salted digests of the host id (and of
// the hardware model) written as upper-case hexadecimal in dashed groups, so
// that a machine can be recognised without its id or model being sent.
//
//   kind 1: SHA-1 of the 16 host-id bytes and a 24-byte salt; text of 45
//           characters in groups 8-4-4-4-12-8;
//   kind 2: SHA-256 of (SHA-512 of host-id text + model text + a 128-byte
//           salt) and a 64-byte salt; text of 72 characters in groups
//           8-4-4-4-12-8-8-8-8.
//
//   char* id = KTCopyAnonymousMachineIDCString();   // kind 1, freshly derived
//   use(id ? id : KTFallbackMachineIDCString());
//   free(id);
//
// On Linux the host id is /etc/machine-id (its 32 hexadecimal digits are the
// 16 bytes; its text form is those bytes as an upper-case 8-4-4-4-12 UUID).
// The hardware model is the DMI product name, else the device-tree model,
// else the machine architecture. Both sources can be replaced for tests.
// The salts are the suite's own and must never change: several programs
// derive the identifier and compare it.
#pragma once

#include "base/u8string.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct KTAnonymousMachineIDBytes {
    std::int32_t kind; // 0 none (derivation failed), 1 or 2
    std::uint8_t digest[32]; // kind 1 fills 20 bytes, kind 2 all 32
};

// Derives the identifier of the requested kind (1 or 2) into record, whose
// digest is zeroed first. Returns the kind derived, 0 on failure or for any
// other requested kind (record->kind is then 0).
int KTGetAnonymousMachineIDBytes(KTAnonymousMachineIDBytes* record, int kind);

// The identifier of that kind from the process-wide cache, derived on first
// use. *fromCache (when given) is 1 when the cache held it, 0 when this call
// derived it or failed. On failure the record is zeroed and 0 is returned;
// a failure is not cached, so a later call tries again.
int KTCachedAnonymousMachineIDBytes(KTAnonymousMachineIDBytes* record, int kind, std::uint8_t* fromCache = nullptr);

// The text of the record (kind 1 or 2), or a copy of the fallback identifier
// for any other kind. The caller frees it with free().
char* KTAnonymousMachineIDString(const KTAnonymousMachineIDBytes* record);

// The kind-1 text, derived anew at every call (free() it); null when no
// host id can be had.
char* KTCopyAnonymousMachineIDCString();

// The kind-1 text, derived by the first successful call and kept for the
// process; nullopt while it cannot be derived.
std::optional<kestrune::u8string> KTCopyAnonymousMachineID();

// "00000000-0000-0000-C000-000000000046": what callers use when no
// identifier can be derived. Static; not to be freed.
const char* KTFallbackMachineIDCString();
const kestrune::u8string& KTFallbackMachineID();

namespace KT {

enum class data_validity : int { usable = 0, invalid = 1, unavailable = 2 };

// One platform source of the kind-2 identifier; `number` is the event
// number of its trace records (subsystem 117).
struct PlatformDataSource {
    std::function<std::string()> producer;
    std::function<data_validity(const std::string&)> validity;
    std::uint16_t number = 0;
};
using PlatformData = std::vector<PlatformDataSource>;

namespace machine_id {

using host_id = std::array<std::uint8_t, 16>;

// Where the platform values come from.
struct sources {
    // The 16 host-id bytes; nullopt when the system gives none.
    std::function<std::optional<host_id>()> host_uuid;
    // The hardware model text; empty when the system gives none.
    std::function<std::string()> hardware_model;
};

// Host id from the first readable id file of the list, model from the first
// non-empty model file, else (when use_architecture) the architecture name
// of uname(2).
sources file_sources(std::vector<std::string> id_files, std::vector<std::string> model_files,
                     bool use_architecture = true);
// /etc/machine-id, then /var/lib/dbus/machine-id; the DMI product name, then
// the device-tree model, then the architecture.
sources default_sources();

// Replaces the sources of the process (tests); null functions restore the
// default. The cached identifiers and the kept kind-1 text are dropped, so
// that the next call derives from the new sources.
void set_sources(sources s);

// The 16 bytes of a machine-id file's text: exactly 32 hexadecimal digits,
// optionally followed by a line end. nullopt for anything else (an empty
// file, "uninitialized", a short or long id).
std::optional<host_id> parse_machine_id(const std::string& text);
// The model text of a model file: up to its first NUL, with surrounding
// white space removed.
std::string parse_model(const std::string& text);

// The host id as upper-case 8-4-4-4-12 text (36 characters).
std::string host_uuid_text(const host_id& id);

// The two kind-2 sources over the current sources: 1 the host-id text
// (invalid when shorter than 32 characters), 2 the model text (invalid when
// empty).
PlatformData platform_data();

// The kind-2 digest over the sources in order (unavailable ones skipped and
// traced at level 6 with "UA"; an invalid one traced at level 1 and fatal).
// False when a source is invalid; out is then left as it was.
bool derive_kind2(const PlatformData& data, std::uint8_t out[32]);

// The derivation's salts.
const std::array<std::uint8_t, 24>& kind1_salt();
const std::array<std::uint8_t, 128>& kind2_first_salt();
const std::array<std::uint8_t, 64>& kind2_second_salt();

} // namespace machine_id
} // namespace KT
