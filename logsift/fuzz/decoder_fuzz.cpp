// libFuzzer target: any bytes as a trace log, decoded with the option sets
// that change the reading (group collapsing, declarations, local time, the
// tail walk). A decode may fail only with an exception derived from
// std::exception; anything else (a crash, a sanitizer report, another
// exception type, runaway memory) is a finding.
//
// Build in a folder of its own (the target adds the sanitizer flags):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja
//   cmake --build build-fuzz --target logsift_decoder_fuzz
//   mkdir work && cp logsift/tests/corpus/*.tlg work/
//   build-fuzz/logsift/logsift_decoder_fuzz -dict=logsift/fuzz/tlg.dict -max_len=8192 work
// and once more with -max_len=140000 -len_control=0 for long records.
#include "logsift/decoder.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace {

// Swallows everything written to it.
class null_buf : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void decode_once(const std::string& bytes, std::uint64_t options) {
    null_buf sink;
    std::ostream out(&sink);
    std::istringstream in(bytes);
    try {
        KT::trace::decode_stream(
            in,
            [](const KT::trace::decoded_entry& e, unsigned long depth) {
                std::string line;
                line.reserve(e.message.size() + e.group.size() + 32);
                line.append(depth, '|');
                line += e.subsystem_name;
                line += ':';
                line += e.event_name;
                line += ' ';
                line += e.group;
                line += e.message;
                return line;
            },
            options, out, out);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    decode_once(bytes, KT::trace::no_watch | KT::trace::collapse_empty_groups | KT::trace::local_time);
    decode_once(bytes, KT::trace::no_watch | KT::trace::show_declarations | KT::trace::start_near_end);
    return 0;
}
