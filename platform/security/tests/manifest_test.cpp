// The manifest's property-list form: what it accepts and refuses.
#include "platform/security/code_signature.h"

#include "platform/crypto/digest.h"
#include "platform/foundation/plist.h"

#include <gtest/gtest.h>

namespace {

// If encoding fails, the empty result would be refused by decode as well, and a refusal test would
// seem to pass. The EXPECT here makes it fail anyway.
std::vector<std::uint8_t> encodePlist(const ns::Value& value)
{
    auto data = ns::dataFromPropertyList(value, ns::PropertyListFormat::Binary);
    EXPECT_TRUE(data);
    return data ? data->vector() : std::vector<std::uint8_t>{};
}

// Gives the 32 raw bytes of the SHA-256 digest as property-list data, not as hex text.
ns::Data digestData(std::string_view text)
{
    auto d = crypto::sha256(text.data(), text.size());
    return ns::Data(d.data(), d.size());
}

// The valid starting point for both tests. It includes a path with a space, a file with no
// contents and an empty folder, and no path appears under two kinds. The spoiling cases rely on
// "Contents/a" being a file here.
ns::Dict goodManifest()
{
    return ns::Dict{{"Version", 1},
                    {"Files", ns::Dict{{"Contents/a", digestData("a")}, {"Contents/b c", digestData("")}}},
                    {"Links", ns::Dict{{"Contents/l", "a"}}},
                    {"Folders", ns::Array{"Contents", "Contents/Empty"}}};
}

TEST(Manifest, ReadsWhatItWrites)
{
    auto manifest = security::Manifest::decode(encodePlist(goodManifest()));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->files.size(), 2u);
    EXPECT_TRUE(manifest->matches("Contents/a", "a", 1));
    // An empty file still has a digest, that of zero bytes, and must match like any other.
    EXPECT_TRUE(manifest->matches("Contents/b c", "", 0));
    EXPECT_EQ(manifest->links.at("Contents/l"), "a");
    EXPECT_TRUE(manifest->folders.count("Contents/Empty"));

    // This round starts from encode()'s own output, whereas the first decoded bytes made by
    // encodePlist.
    auto again = security::Manifest::decode(manifest->encode());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *manifest);
    // The same manifest gives the same bytes (the signature covers them).
    EXPECT_EQ(again->encode(), manifest->encode());
}

TEST(Manifest, RefusesWhatItCannotTrust)
{
    struct Case {
        const char* name;
        // Edits a good manifest in place. Each case should break a single rule, or a refusal
        // wouldn't show which rule caused it.
        std::function<void(ns::Dict&)> spoil;
    };
    // set replaces an entry whole, so the case of two kinds lists the original folders again and
    // adds "Contents/a", which Files already holds.
    const Case cases[] = {
        {"another version", [](ns::Dict& d) { d.set("Version", 2); }},
        {"no version", [](ns::Dict& d) { d.remove("Version"); }},
        {"version as text", [](ns::Dict& d) { d.set("Version", "1"); }},
        {"no files", [](ns::Dict& d) { d.remove("Files"); }},
        {"no links", [](ns::Dict& d) { d.remove("Links"); }},
        {"no folders", [](ns::Dict& d) { d.remove("Folders"); }},
        {"short digest",
         [](ns::Dict& d) {
             // The text is 31 bytes long, one less than a SHA-256 digest.
             d.set("Files", ns::Dict{{"x", ns::Data(std::string_view("0123456789012345678901234567890"))}});
         }},
        {"digest as text", [](ns::Dict& d) { d.set("Files", ns::Dict{{"x", "digest"}}); }},
        {"path with ..", [](ns::Dict& d) { d.set("Files", ns::Dict{{"Contents/../x", digestData("")}}); }},
        {"path with .", [](ns::Dict& d) { d.set("Links", ns::Dict{{"./x", "y"}}); }},
        {"absolute path", [](ns::Dict& d) { d.set("Folders", ns::Array{"/etc"}); }},
        {"empty component", [](ns::Dict& d) { d.set("Folders", ns::Array{"Contents//x"}); }},
        {"trailing slash", [](ns::Dict& d) { d.set("Folders", ns::Array{"Contents/"}); }},
        {"empty path", [](ns::Dict& d) { d.set("Folders", ns::Array{""}); }},
        {"folder as number", [](ns::Dict& d) { d.set("Folders", ns::Array{7}); }},
        {"empty link target", [](ns::Dict& d) { d.set("Links", ns::Dict{{"l", ""}}); }},
        {"a path of two kinds",
         [](ns::Dict& d) { d.set("Folders", ns::Array{"Contents", "Contents/Empty", "Contents/a"}); }},
        {"a link that is a file too", [](ns::Dict& d) { d.set("Links", ns::Dict{{"Contents/a", "b"}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one case's damage doesn't carry over to the next.
        ns::Dict d = goodManifest();
        c.spoil(d);
        std::string why;
        EXPECT_FALSE(security::Manifest::decode(encodePlist(d), &why));
        EXPECT_FALSE(why.empty());
    }
    std::string why;
    // A well-formed property list, but with an array at the top where a dictionary is needed.
    EXPECT_FALSE(security::Manifest::decode(encodePlist(ns::Array{}), &why));
    // Begins with the magic of a binary property list, so looking at the header alone wouldn't be
    // enough to refuse it.
    const std::string junk = "bplist00 but not really";
    EXPECT_FALSE(security::Manifest::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()), &why));
}

} // namespace
