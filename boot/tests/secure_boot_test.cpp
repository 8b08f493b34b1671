// Whether the firmware has Secure Boot on, read from fake firmware folders
// laid out as efivarfs shows the variable: four attribute bytes, then the
// value.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "boot/next_boot.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

// efivarfs names a file by the variable's name, a dash and the vendor GUID; this GUID is the one
// of the EFI global variables.
constexpr char kVariable[] = "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Expects true only for an efivars file of exactly five bytes whose fifth is 1. No value byte, a
// sixth byte or the value 2 counts as off, and so does a missing file or folder.
TEST(SecureBoot, TheFirmwaresVariableSaysWhetherItIsOn)
{
    // The contents are built with explicit lengths because they hold zero bytes: without the
    // count, std::string would stop at the first zero and the file would be one byte long.
    struct Case {
        const char* name;
        bool efi;
        std::optional<std::string> variable; // the file's bytes; none: no such file
        bool enabled;
    } cases[] = {
        {"on", true, std::string("\x06\x00\x00\x00\x01", 5), true},
        {"off", true, std::string("\x06\x00\x00\x00\x00", 5), false},
        {"another value", true, std::string("\x06\x00\x00\x00\x02", 5), false},
        {"no value byte", true, std::string("\x06\x00\x00\x00", 4), false},
        {"more than the value", true, std::string("\x06\x00\x00\x00\x01\x01", 6), false},
        {"no variable", true, std::nullopt, false},
        {"no EFI at all", false, std::nullopt, false},
        {"no EFI folder but a stray file", false, std::string("\x06\x00\x00\x00\x01", 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora_test::ScratchDir dir("secure-boot");
        VLBootTools tools;
        tools.firmwareFolder = dir.file("efi");
        if (c.efi) {
            ASSERT_EQ(::mkdir(tools.firmwareFolder.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((tools.firmwareFolder + "/efivars").c_str(), 0755), 0);
            if (c.variable) velmora_test::writeFile(tools.firmwareFolder + "/efivars/" + kVariable, *c.variable);
        } else if (c.variable) {
            // A file where the folder would be: no EFI.
            velmora_test::writeFile(tools.firmwareFolder, *c.variable);
        }
        EXPECT_EQ(tools.secureBootEnabled(), c.enabled);
    }
}

// A folder cannot be read as a file, so the answer has to be false. The scratch folder itself
// serves as the firmware folder here.
TEST(SecureBoot, AFolderInPlaceOfTheVariableIsNotOn)
{
    velmora_test::ScratchDir dir("secure-boot");
    VLBootTools tools;
    tools.firmwareFolder = dir.path();
    ASSERT_EQ(::mkdir(dir.file("efivars").c_str(), 0755), 0);
    std::string variable = dir.file("efivars");
    variable += '/';
    variable += kVariable;
    ASSERT_EQ(::mkdir(variable.c_str(), 0755), 0);
    EXPECT_FALSE(tools.secureBootEnabled());
}

} // namespace
