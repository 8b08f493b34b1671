// Test support: while a trace_capture lives, the global trace logger writes
// into memory; records() decodes what was written since the capture began
// (the logger's own header records left out). Decoding follows the trace-log
// layout (16-byte prologue; 16- or 24-byte record headers; the format text
// NUL-padded to 8 bytes; one slot per conversion: 8 bytes for a number, the
// NUL-terminated text padded to 8 bytes for %s and %@), independently of the
// writer's code.
#pragma once

#include "trace/global.h"
#include "trace/logger.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kt_test {

struct trace_record {
    std::uint16_t subsystem = 0;
    std::uint16_t event = 0;
    std::uint8_t level = 0;
    std::string format;
    std::vector<std::string> texts;      // values of the text conversions, in order
    std::vector<std::uint64_t> numbers;  // raw 8-byte values of the others, in order
};

class trace_capture {
public:
    trace_capture()
    {
        auto sink = std::make_unique<memory_sink>();
        sink->out = bytes_;
        logger_ = std::make_shared<KT::trace::logger>(std::move(sink), nullptr, 1 << 20, 7);
        KT::trace::set_global_logger(logger_);
        skip_ = decode().size();
    }
    ~trace_capture() { KT::trace::set_global_logger(nullptr); }
    trace_capture(const trace_capture&) = delete;
    trace_capture& operator=(const trace_capture&) = delete;

    // Every record written since the capture began, in order.
    std::vector<trace_record> records()
    {
        auto all = decode();
        if (all.size() <= skip_)
            return {};
        return std::vector<trace_record>(all.begin() + static_cast<std::ptrdiff_t>(skip_), all.end());
    }

    // The records of one subsystem.
    std::vector<trace_record> records(std::uint16_t subsystem)
    {
        std::vector<trace_record> out;
        for (auto& r : records())
            if (r.subsystem == subsystem)
                out.push_back(std::move(r));
        return out;
    }

private:
    struct memory_sink : KT::trace::sink {
        std::shared_ptr<std::string> out;
        bool is_open() const override { return true; }
        void sync() override {}
        bool write(const void* data, std::size_t length) override
        {
            out->append(static_cast<const char*>(data), length);
            return true;
        }
    };

    static std::uint64_t le(const std::string& b, std::size_t at, std::size_t width)
    {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
        return v;
    }

    // Slot kinds of a format as a reader pairs them: true for text.
    static std::vector<bool> slot_kinds(std::string_view format)
    {
        static constexpr std::string_view letters = "s@diuoxXcpaAeEfFgG";
        std::vector<bool> kinds;
        for (std::size_t i = 0; i < format.size(); ++i) {
            if (format[i] != '%')
                continue;
            if (i + 1 >= format.size())
                break;
            if (format[i + 1] == '%') {
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            while (j < format.size() && letters.find(format[j]) == std::string_view::npos)
                ++j;
            kinds.push_back(j < format.size() && (format[j] == 's' || format[j] == '@'));
            i = j;
        }
        return kinds;
    }

    std::vector<trace_record> decode()
    {
        KT::trace::logger::flush(logger_.get(), 1);
        const std::string& b = *bytes_;
        std::vector<trace_record> out;
        std::size_t at = 16;
        while (at + 16 <= b.size()) {
            const auto marker = static_cast<unsigned char>(b[at + 15]);
            if (marker != 0x55 && marker != 0xAA)
                break;
            const bool long_form = marker == 0xAA;
            const std::size_t header = long_form ? 24 : 16;
            if (at + header > b.size())
                break;
            const std::size_t length = long_form ? le(b, at + 16, 8) : le(b, at + 12, 2);
            if (at + header + length > b.size())
                break;
            trace_record r;
            r.subsystem = static_cast<std::uint16_t>(le(b, at + 8, 2));
            r.event = static_cast<std::uint16_t>(le(b, at + 10, 2));
            r.level = static_cast<std::uint8_t>(b[at + 14]);
            const char* payload = b.data() + at + header;
            const char* end = payload + length;
            r.format.assign(payload, strnlen(payload, length));
            const char* slot = payload + ((r.format.size() + 8) & ~std::size_t{7});
            for (bool text : slot_kinds(r.format)) {
                if (slot >= end)
                    break;
                if (text) {
                    std::string t(slot, strnlen(slot, static_cast<std::size_t>(end - slot)));
                    slot += (t.size() + 8) & ~std::size_t{7};
                    r.texts.push_back(std::move(t));
                } else {
                    if (end - slot < 8)
                        break;
                    r.numbers.push_back(le(b, static_cast<std::size_t>(slot - b.data()), 8));
                    slot += 8;
                }
            }
            out.push_back(std::move(r));
            at += header + length;
        }
        return out;
    }

    std::shared_ptr<std::string> bytes_ = std::make_shared<std::string>();
    std::shared_ptr<KT::trace::logger> logger_;
    std::size_t skip_ = 0;
};

} // namespace kt_test
