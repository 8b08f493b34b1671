// A drive's S.M.A.R.T. attribute values and thresholds in a fixed record:
// the ten watched attributes, the temperature and the overall status.
// dmservice reads them with smartmontools (`smartctl --json -a`, read-only:
// S.M.A.R.T. is never switched on or off) and answers the question
// {"device": name, "attributes": true} with the record as a binary property
// list; KT::read_smart_attributes is the desktop's client.
//
//   KT::smart_attributes record;
//   KT::read_smart_attributes("sda", record);
//   if (record.present & KT::kSMARTTemperatureBit) show(record.temperature());
//   if (record.disabled) say("S.M.A.R.T. is off");
//
// Slots (attribute → bit): 5 → 0x1, 187 → 0x2, 188 → 0x4, 197 → 0x8,
// 198 → 0x10, 173 → 0x40, 177 → 0x100, 182 → 0x200, 194 (temperature) →
// 0x20, 9 → 0x80, overall status (number 255) → 0x80000000.
//
// From smartctl's document: ata_smart_attributes.table (id, value, worst,
// thresh, flags.prefailure, raw.value); for attribute 194 only the raw
// value's low byte (the current temperature); temperature.current where
// attribute 194 is missing; smart_status.passed for the status slot (1 when
// no threshold is exceeded, 0 when one is). NVMe fills the temperature slot
// from the health log's composite temperature and the status slot from
// smart_status and critical_warning. The drive's own warning and critical
// temperatures (temperature.op_limit_max, critical_limit_max or limit_max)
// are kept where reported.
#pragma once

#include "platform/foundation/value.h"
#include "smartservice/smart_reading.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace KT {

inline constexpr std::uint32_t kSMARTTemperatureBit = 0x20;
inline constexpr std::uint32_t kSMARTStatusBit = 0x80000000;
inline constexpr std::uint8_t kSMARTStatusNumber = 255;
inline constexpr std::size_t kSMARTSlotCount = 11;

struct smart_attribute {
    std::uint32_t mask = 0;       // the slot's bit
    std::uint8_t prefailure = 0;  // bit 0 of the status flags
    std::uint64_t raw = 0;        // 48-bit raw value (194: the temperature byte)
    std::uint8_t number = 0;
    std::uint8_t current = 0;
    std::uint8_t worst = 0;
    std::uint8_t threshold = 0;
    bool operator==(const smart_attribute&) const = default;
};

struct smart_attributes {
    std::uint32_t present = 0;
    std::array<smart_attribute, kSMARTSlotCount> slots{};
    // The drive reports S.M.A.R.T. but has it switched off: the record is
    // empty and says so.
    bool disabled = false;
    // The drive's own temperature limits (°C), where it reports them.
    std::optional<int> warning_temperature;
    std::optional<int> critical_temperature;

    // The slot of an attribute number (255: status); null for one that is
    // not watched.
    const smart_attribute* slot(std::uint8_t number) const;
    // The current temperature in °C, when bit 0x20 is set.
    std::optional<int> temperature() const;
    bool operator==(const smart_attributes&) const = default;
};

// The watched numbers in slot order (status last) and their bits.
struct smart_slot_kind {
    std::uint8_t number;
    std::uint32_t bit;
};
const std::array<smart_slot_kind, kSMARTSlotCount>& smart_slot_kinds();

// The record that a smartctl JSON document describes; an empty record for
// one that cannot be parsed, or whose drive has no S.M.A.R.T. or has it off.
smart_attributes attributes_from_smartctl_json(std::string_view json);

// The service's answer and its reading back; none for bytes that are not a
// record (a bounded binary list only).
ns::Data encode_attributes(const smart_attributes& record);
std::optional<smart_attributes> decode_attributes(const ns::Data& data);

// Runs smartctl for a whole disk the disk table knows; an empty record,
// without running anything, for any other name.
smart_attributes read_smart_attributes_of_disk(const std::string& bsd_name, const dmservice::reader_options& options);

// Asks dmservice (at socket_path; empty: the system domain's) for the
// record of a whole disk. The record is cleared first; it stays empty when
// the service cannot be reached or answers nothing valid in time.
void read_smart_attributes(const std::string& bsd_name, smart_attributes& record,
                           std::chrono::milliseconds time_limit = std::chrono::seconds(90),
                           const std::string& socket_path = {});

}  // namespace KT
