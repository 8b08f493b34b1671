#include "base/error_category.h"

#include "platform/foundation/error.h"
#include "platform/net/url_request.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct category_case {
    const char* domain;
    std::int64_t code;
    const char* category; // name() of the expected category
    int value;
};

void PrintTo(const category_case& c, std::ostream* os) { *os << c.domain << " " << c.code; }

class CategoryForError : public ::testing::TestWithParam<category_case> {};

TEST_P(CategoryForError, ChoosesByDomainAndKeepsTheCode) {
    const auto& c = GetParam();
    const ns::Error error(c.domain, c.code);
    EXPECT_STREQ(KT::category_for_error(&error).name(), c.category);
    const std::error_code ec = KT::make_error_code(&error);
    EXPECT_STREQ(ec.category().name(), c.category);
    EXPECT_EQ(ec.value(), c.value);
    EXPECT_EQ(KT::make_error_code(c.domain, c.code), ec);
}

INSTANTIATE_TEST_SUITE_P(
    Domains, CategoryForError,
    ::testing::Values(category_case{"NSCocoaErrorDomain", 260, "Cocoa", 260},
                      category_case{"NSURLErrorDomain", -1001, "NSURL", -1001},
                      category_case{"NSOSStatusErrorDomain", -43, "OSStatus", -43},
                      category_case{"NSPOSIXErrorDomain", ENOENT, "system", ENOENT},
                      category_case{"NSMachErrorDomain", 5, "system", 5},
                      category_case{"com.example", 3, "system", 3},
                      // Codes travel as 32-bit ints.
                      category_case{"NSCocoaErrorDomain", 0x100000002LL, "Cocoa", 2}));

TEST(CategoryForError, NullErrorIsNoError) {
    EXPECT_EQ(&KT::category_for_error(nullptr), &std::system_category());
    const std::error_code ec = KT::make_error_code(nullptr);
    EXPECT_FALSE(ec);
    EXPECT_EQ(ec.value(), 0);
    EXPECT_EQ(&ec.category(), &std::system_category());
}

TEST(CategoryForError, EachCategoryIsOneObject) {
    const ns::Error a(ns::NSCocoaErrorDomain, 1), b(ns::NSCocoaErrorDomain, 2);
    EXPECT_EQ(&KT::category_for_error(&a), &KT::category_for_error(&b));
    EXPECT_EQ(&KT::cocoa_category(), &KT::category_for_error(&a));
    EXPECT_NE(&KT::cocoa_category(), &KT::nsurl_category());
    EXPECT_NE(&KT::nsurl_category(), &KT::osstatus_category());
}

TEST(ErrorCategories, PosixCodesAreErrnoValues) {
    const ns::Error error = ns::Error::posix(ENOENT);
    const std::error_code ec = KT::make_error_code(&error);
    EXPECT_EQ(ec.message(), std::strerror(ENOENT));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(ErrorCategories, FoundationCodesMatchNoErrnoValue) {
    for (const char* domain : {ns::NSCocoaErrorDomain, ns::NSURLErrorDomain, KT::osstatus_error_domain}) {
        const ns::Error error(domain, ENOENT);
        const std::error_code ec = KT::make_error_code(&error);
        EXPECT_NE(ec, std::error_code(ENOENT, std::system_category())) << domain;
        EXPECT_NE(ec, std::error_code(ENOENT, std::generic_category())) << domain;
        EXPECT_FALSE(ec == std::errc::no_such_file_or_directory) << domain;
        EXPECT_TRUE(ec) << domain;
    }
}

TEST(ErrorCategories, MessagesAreTheFoundationDescriptions) {
    for (int code : {ns::URLErrorTimedOut, ns::URLErrorCannotFindHost, ns::URLErrorCancelled}) {
        const std::string m = KT::nsurl_category().message(code);
        EXPECT_FALSE(m.empty());
        EXPECT_EQ(m, ns::URLErrorDescription(code));
    }
    EXPECT_NE(KT::nsurl_category().message(ns::URLErrorTimedOut),
              KT::nsurl_category().message(ns::URLErrorCannotFindHost));
    EXPECT_EQ(KT::cocoa_category().message(3840),
              ns::Error(ns::NSCocoaErrorDomain, 3840).localizedDescription());
    EXPECT_EQ(KT::osstatus_category().message(-43),
              ns::Error(KT::osstatus_error_domain, -43).localizedDescription());
}

} // namespace
