#include "platform/foundation/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ns::Dict;
using ns::Error;

TEST(Error, LocalizedDescriptionPrefersTheGivenTextThenFallsBack) {
    struct Case {
        Error error;
        std::string expected;
    };
    const Case cases[] = {
        {Error("KTTrustedInstaller", 2074984176, Dict{{ns::NSLocalizedDescriptionKey, "Blessing failed."}}),
         "Blessing failed."},
        {Error("KTTrustedInstaller", 7, Dict{{ns::NSLocalizedFailureReasonErrorKey, "The plan changed."}}),
         "The operation could not be completed. The plan changed."},
        {Error("KTTrustedInstaller", 2074984176),
         "The operation could not be completed. (KTTrustedInstaller error 2074984176.)"},
        {Error::posix(ENOENT), strerrordesc_np(ENOENT)},
        {Error::posix(EINVAL, Dict{{ns::NSLocalizedDescriptionKey, "The message data was invalid."}}),
         "The message data was invalid."},
        // A number that is no errno still gets a text.
        {Error::posix(-3), "The operation could not be completed. (NSPOSIXErrorDomain error -3.)"},
        // A description that is not text is ignored.
        {Error("D", 1, Dict{{ns::NSLocalizedDescriptionKey, 5}}), "The operation could not be completed. (D error 1.)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.localizedDescription(), c.expected) << c.error.domain() << " " << c.error.code();
    }
    EXPECT_EQ(Error::posix(EPERM).description(),
              std::string("Error Domain=NSPOSIXErrorDomain Code=1 \"") + strerrordesc_np(EPERM) + "\"");
}

TEST(Error, RecoveryOptionsKeepTheirIndexes) {
    struct Case {
        Dict userInfo;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {Dict{}, {}},
        {Dict{{ns::NSLocalizedRecoveryOptionsErrorKey, ns::Array{"Skip", "Cancel", "Skip All"}}},
         {"Skip", "Cancel", "Skip All"}},
        // A title that is not text stays in its place as the empty text.
        {Dict{{ns::NSLocalizedRecoveryOptionsErrorKey, ns::Array{"Retry", std::int64_t{5}, "Stop"}}},
         {"Retry", "", "Stop"}},
        // Options that are not an array are no options.
        {Dict{{ns::NSLocalizedRecoveryOptionsErrorKey, "Retry"}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Error("VLCopyTask", -1, c.userInfo).localizedRecoveryOptions(), c.expected);
    }
}

TEST(Error, PosixFactoriesUseTheHostErrno) {
    errno = EACCES;
    const Error e = Error::fromErrno(Dict{{ns::NSFilePathErrorKey, "/x"}});
    EXPECT_EQ(e.domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(e.code(), EACCES);
    EXPECT_EQ(e.userInfo().string(ns::NSFilePathErrorKey), "/x");
    EXPECT_TRUE(e.is(ns::NSPOSIXErrorDomain, EACCES));
    EXPECT_FALSE(e.is(ns::NSPOSIXErrorDomain, EPERM));
    EXPECT_TRUE(Error().empty());
    EXPECT_FALSE(e.empty());

    Error out;
    EXPECT_FALSE(ns::fail(&out, Error::posix(EIO)));
    EXPECT_EQ(out, Error::posix(EIO));
    EXPECT_FALSE(ns::fail(nullptr, Error::posix(EIO)));
}

TEST(Error, DictionaryFormRoundTripsAndRejectsOtherShapes) {
    const Error inner = Error::posix(EIO);
    const Error outer("KTIPC", 72,
                      Dict{{ns::NSLocalizedDescriptionKey, "No reply."},
                           {ns::NSUnderlyingErrorKey, inner.dictionaryRepresentation()}});
    const Dict form = outer.dictionaryRepresentation();
    EXPECT_EQ(Error::fromDictionary(form), outer);
    EXPECT_EQ(outer.underlyingError(), inner);
    EXPECT_EQ(inner.underlyingError(), std::nullopt);
    EXPECT_FALSE(inner.dictionaryRepresentation().contains("userInfo"));

    const Dict bad[] = {
        Dict{},
        Dict{{"domain", "D"}},
        Dict{{"code", 1}},
        Dict{{"domain", 5}, {"code", 1}},
        Dict{{"domain", "D"}, {"code", "1"}},
        Dict{{"domain", "D"}, {"code", 1}, {"userInfo", "not a dictionary"}},
    };
    for (const Dict& d : bad) {
        EXPECT_EQ(Error::fromDictionary(d), std::nullopt) << ns::Value(d).description();
    }
}

} // namespace
