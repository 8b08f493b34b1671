// Replays every file of a fuzz target's corpus folder (its seeds and the
// findings kept there) through the target's entry in the ordinary build,
// so that what once crashed the target is checked on every test run.
#include "testing/fuzz/fuzz_entry.h"
#include "testing/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<std::filesystem::path> corpus_files()
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(VELMORA_FUZZ_CORPUS, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzCorpus, EveryKeptInputRunsCleanly)
{
    const auto files = corpus_files();
    ASSERT_FALSE(files.empty()) << "no corpus in " << VELMORA_FUZZ_CORPUS;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string bytes = velmora_test::readFile(file.string());
        EXPECT_NO_THROW(velmora_fuzz::run_one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
}

} // namespace
