/*
 * Turns smartctl's JSON output for one whole disk into a status code and a flag, and packs that
 * pair into five bytes and back. read_smart_status gets the text through smartctl_document, which
 * runs the tool, and passes it to reading_from_smartctl_json, which picks the ATA or the NVMe
 * rules. A missing document and text that does not parse both end as the default reading, -1 and
 * not succeeded. No state is kept between calls.
 */
#include "smartservice/smart_reading.h"

#include "base/run_tool.h"
#include "platform/iokit/device_names.h"

#include <nlohmann/json.hpp>

#include <array>

namespace dmservice {

namespace {

using json = nlohmann::json;

// A number at a path of object keys; none when any step is missing or the
// value is not a number.
std::optional<std::int64_t> number_at(const json& doc, std::initializer_list<const char*> path)
{
    const json* at = &doc;
    for (const char* key : path) {
        // The key is tested before each step because operator[] on a const json must not be given
        // a missing one.
        if (!at->is_object() || !at->contains(key))
            return std::nullopt;
        at = &(*at)[key];
    }
    if (!at->is_number_integer())
        return std::nullopt;
    return at->get<std::int64_t>();
}

// 3 to 8 are the statuses that self_test_status_code maps to 20 to 25; 1, 2 and 15 have codes of
// their own but do not count as failures here.
bool is_failure_of_self_test(unsigned execution_status)
{
    return execution_status >= 3 && execution_status <= 8;
}

// The order of the checks decides the result: a failed health check or attribute first, then the
// first row of the self-test log, then the current execution status.
smart_reading ata_reading(const json& doc, bool passed)
{
    bool attribute_failing = false;
    if (doc.contains("ata_smart_attributes") && doc["ata_smart_attributes"].contains("table")) {
        for (const auto& a : doc["ata_smart_attributes"]["table"]) {
            if (a.is_object() && a.value("when_failed", std::string()) == "now")
                attribute_failing = true;
        }
    }
    const auto current = number_at(doc, {"ata_smart_data", "self_test", "status", "value"});
    // The status is the upper half of the byte: 116 (0x74) gives 7, which maps to 24. An absent
    // value counts as 0.
    const unsigned current_status = current ? static_cast<unsigned>((*current >> 4) & 0xf) : 0;
    if (!passed || attribute_failing) {
        const std::int32_t code = self_test_status_code(current_status);
        // Status 0 would map to verified, so a failing drive gets 21 instead; a status of 7 keeps
        // its own code, 24.
        return {code == kSMARTVerified ? kSMARTUnknownFailure : code, true};
    }
    // Healthy by the health check and the attributes: a self-test that
    // failed still says the drive is not sound.
    if (doc.contains("ata_smart_self_test_log")) {
        const auto& log = doc["ata_smart_self_test_log"];
        if (log.contains("standard") && log["standard"].contains("table") && log["standard"]["table"].is_array() &&
            !log["standard"]["table"].empty()) {
            const auto last = number_at(log["standard"]["table"][0], {"status", "value"});
            const unsigned last_status = last ? static_cast<unsigned>((*last >> 4) & 0xf) : 0;
            if (is_failure_of_self_test(last_status))
                return {self_test_status_code(last_status), true};
        }
    }
    if (is_failure_of_self_test(current_status))
        return {self_test_status_code(current_status), true};
    return {kSMARTVerified, true};
}

smart_reading nvme_reading(const json& doc, bool passed)
{
    const auto warning = number_at(doc, {"nvme_smart_health_information_log", "critical_warning"});
    // Either sign is enough: a critical_warning of 4 gives 21 even when passed is true.
    if (!passed || (warning && *warning != 0))
        return {kSMARTUnknownFailure, true};
    if (doc.contains("nvme_self_test_log") && doc["nvme_self_test_log"].contains("table")) {
        const auto& table = doc["nvme_self_test_log"]["table"];
        if (table.is_array() && !table.empty()) {
            // A missing result counts as 0 and falls to default, so only 5, 6 and 7 in the first
            // row change a verified answer.
            switch (number_at(table[0], {"self_test_result", "value"}).value_or(0)) {
            case 5:
                return {20, true};
            case 6:
                return {kSMARTUnknownFailure, true};
            case 7:
                return {24, true};
            default:
                break;
            }
        }
    }
    return {kSMARTVerified, true};
}

}  // namespace

std::int32_t self_test_status_code(unsigned execution_status)
{
    // The mask below keeps the index within the 16 entries: 18 is read as 2 and gives 3.
    static constexpr std::array<std::int32_t, 16> table = {0, 2, 3, 20, 21, 22, 23, 24, 25, 25, 25, 25, 25, 25, 25, 1};
    return table[execution_status & 0xf];
}

smart_reading reading_from_smartctl_json(std::string_view text)
{
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return {};
    const auto* support = doc.contains("smart_support") ? &doc["smart_support"] : nullptr;
    if (!support || !support->is_object() || !support->value("available", false))
        return {kSMARTNotSupported, false};
    // Support is tested before this, so a drive without S.M.A.R.T. answers -2 and not the -1 of a
    // missing verdict.
    if (!doc.contains("smart_status") || !doc["smart_status"].is_object() ||
        !doc["smart_status"].contains("passed") || !doc["smart_status"]["passed"].is_boolean())
        return {kSMARTOSError, false};
    const bool passed = doc["smart_status"]["passed"].get<bool>();
    const std::string protocol =
        doc.contains("device") && doc["device"].is_object() ? doc["device"].value("protocol", std::string()) : "";
    if (protocol == "NVMe" || doc.contains("nvme_smart_health_information_log"))
        return nvme_reading(doc, passed);
    return ata_reading(doc, passed);
}

std::optional<ns::Data> smartctl_document(const std::string& bsd_name, const reader_options& options)
{
    const iokit::device_names names(options.sysfs_root);
    // A partition can be in the table and still be refused: the whole disk of sda1 is sda, not
    // itself. The test has to come before the name is joined into a device path for the tool.
    if (!names.exists(bsd_name) || names.whole_disk(bsd_name) != bsd_name)
        return std::nullopt;
    ns::Data out;
    KT::tool_options run;
    run.time_limit = options.time_limit;
    run.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    const auto result = KT::run_tool(options.smartctl, {"--json", "-a", options.dev_folder + "/" + bsd_name},
                                     ns::Data(), &out, nullptr, run);
    // smartctl's exit status is a bit mask of findings, not a failure of the
    // run: only a run that did not end by itself, or no document, fails.
    if (result.end != KT::tool_end::exited)
        return std::nullopt;
    return out;
}

smart_reading read_smart_status(const std::string& bsd_name, const reader_options& options)
{
    const auto document = smartctl_document(bsd_name, options);
    if (!document)
        return {};
    return reading_from_smartctl_json(document->view());
}

ns::Data encode_reply(const smart_reading& reading)
{
    // Shifting an unsigned copy sends the sign as plain bits: -2 becomes 0xFFFFFFFE and goes out
    // as FE FF FF FF, followed by the flag.
    const auto s = static_cast<std::uint32_t>(reading.status);
    const std::uint8_t bytes[5] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                                   static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 24),
                                   static_cast<std::uint8_t>(reading.succeeded ? 1 : 0)};
    return ns::Data(bytes, sizeof bytes);
}

std::optional<smart_reading> decode_reply(const ns::Data& data)
{
    if (data.length() != 5)
        return std::nullopt;
    const std::uint8_t* b = data.bytes();
    const std::uint32_t s = b[0] | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
    return smart_reading{static_cast<std::int32_t>(s), b[4] != 0};
}

}  // namespace dmservice
