#include "base/exception.h"
#include "base/text_utils.h"

#include "platform/foundation/value.h"

#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>
#include <string>

namespace {

TEST(PrintException, WritesTheSiteAndTheMessage) {
    ::testing::internal::CaptureStdout();
    KT::print_exception(std::runtime_error("name is not UTF-8"), 116);
    KT::print_exception(std::out_of_range("index"), 24);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Exception @ 116: name is not UTF-8\nException @ 24: index\n");
}

TEST(PrintException, UnknownExceptionsNameOnlyTheSite) {
    ::testing::internal::CaptureStdout();
    KT::print_unknown_exception(82);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unknown exception @ 82\n");
}

TEST(PrintException, LineNumbersAreDecimalWhateverTheStreamState) {
    std::cout << std::hex;
    ::testing::internal::CaptureStdout();
    KT::print_exception(std::logic_error("x"), 90);
    KT::print_unknown_exception(90);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::cout << std::dec;
    EXPECT_EQ(out, "Exception @ 90: x\nUnknown exception @ 90\n");
}

TEST(ToU8string, NullAndNonStringValuesGiveEmptyText) {
    EXPECT_TRUE(KT::to_u8string(static_cast<const std::string*>(nullptr)).empty());
    EXPECT_TRUE(KT::to_u8string(ns::Value()).empty());
    EXPECT_TRUE(KT::to_u8string(ns::Value(12)).empty());
    EXPECT_TRUE(KT::to_u8string(ns::Value(ns::Data("ab"))).empty());
}

TEST(ToU8string, StringsKeepTheirText) {
    const std::string plain = "Macintosh HD";
    EXPECT_EQ(KT::to_u8string(&plain).str(), plain);
    EXPECT_EQ(KT::to_u8string(ns::Value("caf\xC3\xA9")).str(), "caf\xC3\xA9");
    // Decomposed text comes out composed, as every u8string does.
    EXPECT_EQ(KT::to_u8string(ns::Value("cafe\xCC\x81")).str(), "caf\xC3\xA9");
}

TEST(ToU8string, InvalidUtf8IsRefused) {
    const std::string bad = "ab\xFF";
    EXPECT_THROW(KT::to_u8string(&bad), std::exception);
}

} // namespace
