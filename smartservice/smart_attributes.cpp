/*
 * Boils smartctl's JSON down to a fixed record of drive attributes and carries that record between
 * processes as a binary property list. Each attribute kept has a set place in the record, given by
 * the table in smart_slot_kinds, and its bit in "present" tells whether the drive supplied it.
 * Reading a disk directly goes from the smartctl document through the JSON parser to the record.
 * Asking the service takes an encoded answer instead and rebuilds the record with
 * decode_attributes, which accepts only the layout encode_attributes writes.
 */
#include "smartservice/smart_attributes.h"

#include "platform/foundation/plist.h"
#include "smartservice/smart_service.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <nlohmann/json.hpp>


namespace KT {

namespace {

using json = nlohmann::json;

// At most this many rows of the attribute table are looked at, and an
// answer is at most this long.
constexpr std::size_t kMaxAttributes = 256;
constexpr std::uint32_t kMaxAnswerBytes = 64 * 1024;

// Drops the message when there is no global logger, so callers need no check of their own.
template <class... Args>
void smart_trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::diskm, 0, level, format, args...);
}

// The type and key tests come first because operator[] on a const json must not be given a missing
// key. Strings and fractions count as absent, so 35.0 yields nothing. An unsigned number beyond
// the int64 range comes out negative, which the callers' range checks then turn away.
std::optional<std::int64_t> integer(const json& object, const char* key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_number_integer())
        return std::nullopt;
    return object[key].get<std::int64_t>();
}

// Out of range means 0, not the nearest limit: 300 gives 0, not 255, the same as a missing value.
std::uint8_t byte(std::optional<std::int64_t> v)
{
    return static_cast<std::uint8_t>(v && *v >= 0 && *v <= 255 ? *v : 0);
}

// The index is a position in smart_attributes::slots as well as in the table; -1 means the record
// keeps no such attribute.
int slot_index(std::uint8_t number)
{
    const auto& kinds = smart_slot_kinds();
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i].number == number)
            return static_cast<int>(i);
    return -1;
}

// The overall verdict is stored like an attribute, in the last slot, which is why its row must
// stay last in smart_slot_kinds. A pass gives current 1 over threshold 0; a failure gives current
// 0, no longer above the threshold.
void fill_status(smart_attributes& r, bool passed)
{
    auto& s = r.slots[kSMARTSlotCount - 1];
    const std::uint8_t ok = passed ? 1 : 0;
    s = {kSMARTStatusBit, 1, ok, kSMARTStatusNumber, ok, ok, 0};
    r.present |= kSMARTStatusBit;
}

// A reading outside 0 to 255 leaves the bit in "present" unset, so temperature() reports none
// rather than a wrong figure.
void fill_temperature(smart_attributes& r, std::int64_t celsius)
{
    if (celsius < 0 || celsius > 255)
        return;
    // The cast needs no test for -1 because the table has a row for 194.
    auto& s = r.slots[static_cast<std::size_t>(slot_index(194))];
    s = {kSMARTTemperatureBit, 0, static_cast<std::uint64_t>(celsius), 194, 0, 0, 0};
    r.present |= kSMARTTemperatureBit;
}

// The first key with a value from 1 to 255 wins, so the order of keys is the order of preference.
// Zero counts as not given: with critical_limit_max 0 and limit_max 70 the result is 70.
std::optional<int> limit(const json& doc, std::initializer_list<const char*> keys)
{
    if (!doc.contains("temperature"))
        return std::nullopt;
    for (const char* key : keys)
        if (auto v = integer(doc["temperature"], key); v && *v > 0 && *v < 256)
            return static_cast<int>(*v);
    return std::nullopt;
}

}  // namespace

// The order of rows is part of the encoded format, since slots are written and read by position.
// Reordering them would make two sides built from different tables misread each other. The bits do
// not follow the order: 9 comes after 194 but has 0x80.
const std::array<smart_slot_kind, kSMARTSlotCount>& smart_slot_kinds()
{
    static constexpr std::array<smart_slot_kind, kSMARTSlotCount> kinds = {{{5, 0x1},
                                                                            {187, 0x2},
                                                                            {188, 0x4},
                                                                            {197, 0x8},
                                                                            {198, 0x10},
                                                                            {173, 0x40},
                                                                            {177, 0x100},
                                                                            {182, 0x200},
                                                                            {194, kSMARTTemperatureBit},
                                                                            {9, 0x80},
                                                                            {kSMARTStatusNumber, kSMARTStatusBit}}};
    return kinds;
}

// Null only for a number the table lacks. A kept attribute the drive did not report still gives a
// pointer, to an unfilled slot, so test "present" first. The pointer is into this record and lives
// no longer than it.
const smart_attribute* smart_attributes::slot(std::uint8_t number) const
{
    const int i = slot_index(number);
    return i < 0 ? nullptr : &slots[static_cast<std::size_t>(i)];
}

std::optional<int> smart_attributes::temperature() const
{
    if (!(present & kSMARTTemperatureBit))
        return std::nullopt;
    // The mask matters for decoded records, whose raw value may be up to 48 bits wide.
    return static_cast<int>(slot(194)->raw & 0xff);
}

smart_attributes attributes_from_smartctl_json(std::string_view text)
{
    smart_attributes r;
    // The last argument turns exceptions off; malformed text yields a discarded value, and the
    // caller gets an empty record.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return r;
    const json* support = doc.contains("smart_support") ? &doc["smart_support"] : nullptr;
    if (!support || !support->is_object() || !support->value("available", false))
        return r;
    // Only an explicit false marks the drive as disabled; without the "enabled" key, reading goes
    // on.
    if (support->contains("enabled") && (*support)["enabled"].is_boolean() && !(*support)["enabled"].get<bool>()) {
        r.disabled = true;
        return r;
    }
    // Either sign is enough: the protocol name, or the presence of the NVMe health log.
    const bool nvme = (doc.contains("device") && doc["device"].is_object() &&
                       doc["device"].value("protocol", std::string()) == "NVMe") ||
                      doc.contains("nvme_smart_health_information_log");
    if (!nvme && doc.contains("ata_smart_attributes") && doc["ata_smart_attributes"].is_object() &&
        doc["ata_smart_attributes"].contains("table") && doc["ata_smart_attributes"]["table"].is_array()) {
        const auto& table = doc["ata_smart_attributes"]["table"];
        const std::size_t rows = std::min(table.size(), kMaxAttributes);
        for (std::size_t i = 0; i < rows; ++i) {
            const json& a = table[i];
            const auto id = integer(a, "id");
            // The range is checked before the cast to eight bits, which would otherwise turn an id
            // of 450 into 194.
            if (!id || *id < 0 || *id > 254)
                continue;
            const int index = slot_index(static_cast<std::uint8_t>(*id));
            if (index < 0)
                continue;
            // Should an id occur twice in the table, the later row overwrites the earlier.
            auto& s = r.slots[static_cast<std::size_t>(index)];
            s.mask = smart_slot_kinds()[static_cast<std::size_t>(index)].bit;
            s.number = static_cast<std::uint8_t>(*id);
            s.current = byte(integer(a, "value"));
            s.worst = byte(integer(a, "worst"));
            const bool prefailure = a.contains("flags") && a["flags"].is_object() &&
                                    a["flags"].value("prefailure", false);
            s.prefailure = prefailure ? 1 : 0;
            const auto raw = a.contains("raw") ? integer(a["raw"], "value") : std::nullopt;
            // Raw values are kept to 48 bits, the same limit decode_attributes enforces; a missing
            // or negative one becomes 0.
            std::uint64_t value = raw && *raw >= 0 ? static_cast<std::uint64_t>(*raw) & 0xffffffffffffULL : 0;
            // For example, raw 0x2D00140023 becomes 0x23, 35 degrees.
            if (s.number == 194)
                value &= 0xff;  // the current temperature; the other bytes are minimum and maximum
            s.raw = value;
            if (const auto thresh = integer(a, "thresh")) {
                s.threshold = byte(thresh);
            } else {
                s.threshold = 0;
                smart_trace(2, "SMART threshold not found for attr %u", static_cast<unsigned>(s.number));
            }
            r.present |= s.mask;
        }
    }
    // The temperature where attribute 194 gave none (other ATA drives, NVMe).
    if (!(r.present & kSMARTTemperatureBit)) {
        std::optional<std::int64_t> celsius;
        // The NVMe health log is preferred; the general temperature section serves when it has no
        // integer reading.
        if (nvme && doc.contains("nvme_smart_health_information_log"))
            celsius = integer(doc["nvme_smart_health_information_log"], "temperature");
        if (!celsius && doc.contains("temperature"))
            celsius = integer(doc["temperature"], "current");
        if (celsius)
            fill_temperature(r, *celsius);
    }
    r.warning_temperature = limit(doc, {"op_limit_max"});
    r.critical_temperature = limit(doc, {"critical_limit_max", "limit_max"});
    if (doc.contains("smart_status") && doc["smart_status"].is_object() &&
        doc["smart_status"].contains("passed") && doc["smart_status"]["passed"].is_boolean()) {
        bool passed = doc["smart_status"]["passed"].get<bool>();
        // A nonzero critical_warning overrides a passed status, so an NVMe drive reporting passed
        // with a warning of 4 is recorded as failed.
        if (nvme && doc.contains("nvme_smart_health_information_log")) {
            const auto warning = integer(doc["nvme_smart_health_information_log"], "critical_warning");
            if (warning && *warning != 0)
                passed = false;
        }
        fill_status(r, passed);
    } else {
        // The status bit stays unset here, which keeps an unknown verdict apart from a failed one.
        smart_trace(1, "SMARTReturnStatus failed: %X", 0u);
    }
    return r;
}

// Unfilled slots are written too, because the decoder insists on exactly kSMARTSlotCount of them.
// If serialising fails the result is empty data, which the decoder refuses.
ns::Data encode_attributes(const smart_attributes& record)
{
    ns::Array slots;
    for (const auto& s : record.slots)
        slots.push_back(ns::Dict{{"mask", static_cast<std::int64_t>(s.mask)},
                                 {"prefailure", static_cast<std::int64_t>(s.prefailure)},
                                 {"raw", static_cast<std::int64_t>(s.raw)},
                                 {"number", static_cast<std::int64_t>(s.number)},
                                 {"current", static_cast<std::int64_t>(s.current)},
                                 {"worst", static_cast<std::int64_t>(s.worst)},
                                 {"threshold", static_cast<std::int64_t>(s.threshold)}});
    ns::Dict answer{{"present", static_cast<std::int64_t>(record.present)},
                    {"slots", slots},
                    {"disabled", record.disabled}};
    // A limit that is not known is left out, and its absence is read back as no value.
    if (record.warning_temperature)
        answer.set("warningTemperature", static_cast<std::int64_t>(*record.warning_temperature));
    if (record.critical_temperature)
        answer.set("criticalTemperature", static_cast<std::int64_t>(*record.critical_temperature));
    return ns::dataFromPropertyList(answer, ns::PropertyListFormat::Binary).value_or(ns::Data());
}

// All or nothing for the slots: one missing, mistyped or out-of-range field rejects the whole
// answer, so no half-filled record gets out.
std::optional<smart_attributes> decode_attributes(const ns::Data& data)
{
    if (data.length() == 0 || data.length() > kMaxAnswerBytes)
        return std::nullopt;
    ns::PropertyListLimits limits;
    limits.binaryOnly = true;
    limits.maxNodes = 4096;
    limits.maxContentBytes = kMaxAnswerBytes;
    const ns::Value root = ns::propertyListFromData(data.view(), limits);
    const ns::Dict* d = root.dictPtr();
    if (!d)
        return std::nullopt;
    const ns::Array* slots = d->get("slots").arrayPtr();
    const ns::Value& present = d->get("present");
    if (!slots || slots->size() != kSMARTSlotCount || !present.isInteger())
        return std::nullopt;
    // Checks each number against the width of its destination, so the narrowing casts below cannot
    // cut anything off.
    auto field = [](const ns::Dict* s, const char* key, std::int64_t max) -> std::optional<std::int64_t> {
        const ns::Value& v = s->get(key);
        if (!v.isInteger())
            return std::nullopt;
        const std::int64_t n = v.int64Value();
        if (n < 0 || n > max)
            return std::nullopt;
        return n;
    };
    smart_attributes r;
    const std::int64_t p = present.int64Value();
    if (p < 0 || p > 0xffffffffLL)
        return std::nullopt;
    r.present = static_cast<std::uint32_t>(p);
    for (std::size_t i = 0; i < kSMARTSlotCount; ++i) {
        const ns::Dict* s = (*slots)[i].dictPtr();
        if (!s)
            return std::nullopt;
        const auto mask = field(s, "mask", 0xffffffffLL);
        const auto pre = field(s, "prefailure", 1);
        const auto raw = field(s, "raw", 0xffffffffffffLL);
        const auto number = field(s, "number", 255);
        const auto current = field(s, "current", 255);
        const auto worst = field(s, "worst", 255);
        const auto threshold = field(s, "threshold", 255);
        if (!mask || !pre || !raw || !number || !current || !worst || !threshold)
            return std::nullopt;
        r.slots[i] = {static_cast<std::uint32_t>(*mask), static_cast<std::uint8_t>(*pre),
                      static_cast<std::uint64_t>(*raw),   static_cast<std::uint8_t>(*number),
                      static_cast<std::uint8_t>(*current), static_cast<std::uint8_t>(*worst),
                      static_cast<std::uint8_t>(*threshold)};
    }
    r.disabled = d->get("disabled").boolValue(false);
    if (d->get("warningTemperature").isInteger())
        r.warning_temperature = static_cast<int>(d->get("warningTemperature").int64Value());
    if (d->get("criticalTemperature").isInteger())
        r.critical_temperature = static_cast<int>(d->get("criticalTemperature").int64Value());
    return r;
}

// Runs in the calling process without the service. When there is no smartctl document the record
// is empty, just as for a drive without S.M.A.R.T. support.
smart_attributes read_smart_attributes_of_disk(const std::string& bsd_name, const dmservice::reader_options& options)
{
    const auto document = dmservice::smartctl_document(bsd_name, options);
    if (!document)
        return {};
    return attributes_from_smartctl_json(document->view());
}

void read_smart_attributes(const std::string& bsd_name, smart_attributes& record, std::chrono::milliseconds time_limit,
                           const std::string& socket_path)
{
    // Cleared before asking, so that a failed request or an undecodable answer leaves an empty
    // record and not the values of an earlier disk.
    record = smart_attributes{};
    const auto answer = dmservice::ask_service(
        ns::Dict{{dmservice::kDeviceKey, bsd_name}, {dmservice::kAttributesKey, true}}, time_limit, socket_path,
        kMaxAnswerBytes);
    if (!answer) {
        smart_trace(1, "dmservice gave no attributes of %s", bsd_name);
        return;
    }
    if (auto decoded = decode_attributes(*answer))
        record = *decoded;
}

}  // namespace KT
