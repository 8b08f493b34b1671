#include "base/error.h"

#include "base/tests/command_output.h"
#include "platform/foundation/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Python asks the C library for the same texts by another road: one line
// per number.
std::vector<std::string> python_strerror(const std::vector<int>& numbers) {
    std::string args;
    for (int n : numbers) {
        args += " " + std::to_string(n);
    }
    const std::string out = kt_test::command_output(
        "/usr/bin/python3 -c 'import os,sys\nfor a in sys.argv[1:]: print(os.strerror(int(a)))'" + args);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(PosixError, CarriesTheNumberAndTheSystemText) {
    const std::vector<int> numbers = {ENOENT, EACCES, EINVAL, ENOSPC, EIO, ENOTSUP, 0, 9999};
    const auto texts = python_strerror(numbers);
    ASSERT_EQ(texts.size(), numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const auto e = KT::posix_error(numbers[i]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->domain, "KT::SYSTEM");
        EXPECT_EQ(e->code, numbers[i]);
        EXPECT_EQ(e->message.str(), texts[i]) << numbers[i];
        EXPECT_TRUE(e->user_info.empty());
    }
}

TEST(PosixError, LeavesErrnoAlone) {
    for (int before : {0, EINTR, 12345}) {
        errno = before;
        (void)KT::posix_error(ENOENT);
        EXPECT_EQ(errno, before);
    }
}

TEST(Error, EmptyErrorHasNoDomainMessageOrCode) {
    const KT::Error e;
    EXPECT_TRUE(e.domain.empty());
    EXPECT_TRUE(e.message.empty());
    EXPECT_EQ(e.code, 0);
    EXPECT_TRUE(e.user_info.empty());
    EXPECT_FLOAT_EQ(e.user_info.max_load_factor(), 1.0f);
}

TEST(Error, NullFoundationErrorGivesTheEmptyError) {
    const KT::Error e(static_cast<const ns::Error*>(nullptr));
    EXPECT_TRUE(e.domain.empty());
    EXPECT_TRUE(e.message.empty());
    EXPECT_EQ(e.code, 0);
}

TEST(Error, FromAFoundationErrorTakesDomainCodeAndDescription) {
    const ns::Error sources[] = {
        ns::Error::posix(ENOENT),
        ns::Error(ns::NSCocoaErrorDomain, ns::NSPropertyListReadCorruptError,
                  ns::Dict{{ns::NSLocalizedDescriptionKey, "The data couldn\xE2\x80\x99t be read."}}),
        ns::Error("com.example.custom", -7, ns::Dict{{"extra", 1}}),
    };
    for (const auto& source : sources) {
        const KT::Error e(source);
        EXPECT_EQ(e.domain, source.domain());
        EXPECT_EQ(e.code, source.code());
        EXPECT_EQ(e.message.str(), source.localizedDescription());
        EXPECT_TRUE(e.user_info.empty()) << "the source's details are not copied";
    }
}

TEST(Error, ConstructorTakesTheMessageOver) {
    kestrune::u8string message("zip entry is damaged");
    const KT::Error e("KT::Zip", -103, std::move(message));
    EXPECT_EQ(e.domain, "KT::Zip");
    EXPECT_EQ(e.code, -103);
    EXPECT_EQ(e.message.str(), "zip entry is damaged");
    EXPECT_TRUE(message.empty());
}

TEST(Error, KeepsItsCauseUnderTheSuberrorKey) {
    KT::Error outer("KT::Zip", 1, kestrune::u8string("cannot add file"));
    outer.user_info[KT::suberror_key] = *KT::posix_error(ENOSPC);
    const auto* cause = std::any_cast<KT::Error>(&outer.user_info.at("kt.error.suberr"));
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code, ENOSPC);
    EXPECT_EQ(cause->domain, KT::system_error_domain);
}

} // namespace
