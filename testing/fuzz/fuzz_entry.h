// What every fuzz target shares with the unit test that replays its corpus.
//
// A target is one function, velmora_fuzz::run_one, in <module>/fuzz/
// <name>_entry.cpp. The libFuzzer program (libfuzzer_main.cpp) calls it with
// each generated input; the corpus test (corpus_replay_test.cpp) calls it
// with every file of the target's corpus folder, seeds and kept findings
// alike, so that a finding once mended stays mended. Both are made by
// velmora_fuzz_target() in cmake/VelmoraFuzz.cmake.
//
// run_one may fail only by throwing invariant_broken (require() below) when
// the code under test answered something impossible for the input; any other
// exception, a crash or a sanitizer report is a finding too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmora_fuzz {

// Runs one input through the parser family of the target.
void run_one(const std::uint8_t* data, std::size_t size);

struct invariant_broken : std::logic_error {
    using std::logic_error::logic_error;
};

inline void require(bool ok, const char* what)
{
    if (!ok) throw invariant_broken(what);
}

} // namespace velmora_fuzz
