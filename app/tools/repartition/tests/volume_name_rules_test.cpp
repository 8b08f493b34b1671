/*
 * Checks VLRepartValidateVolumeName in two ways. A table gives names for several file systems with
 * the exact code, message and suggestion expected, and each suggestion that is not empty goes back
 * through the validator. A second test has no fixed answers: it compares the FAT refusals with
 * what iconv can convert, so it needs a shell and iconv on the machine. Text outside ASCII is
 * spelled as UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tools/repartition/volume_name_rules.h"
#include "media/fs_types.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

namespace {

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kEmoji = "\xF0\x9F\x98\x80"; // one character, two UTF-16 units

// For FAT, exFAT, ext4 and HFS+ there is a name exactly at the limit and one just past it, so a
// limit that moves by one fails a row.
TEST(VolumeNameRules, NamesTheFileSystemCannotHoldAreRefused)
{
    // A hex escape takes in every hex digit after it, so a literal is split where the next letter
    // is one of A to F. In the row cut between characters, "a" and eight two-byte letters make 1 +
    // 16 = 17 bytes; byte 16 is only the first half of the last letter, so 15 bytes are expected
    // back.
    struct Case {
        const char* what;
        int fsType;
        std::string name;
        int code; // 0: accepted
        const char* message;
        // Empty when no replacement is expected, as for the name refused with 45.
        std::string suggested;
    } cases[] = {
        {"FAT: 11 characters", kKTMediaFSTypeFAT, "ABCDEFGHIJK", 0, "", ""},
        {"FAT: 12 characters", kKTMediaFSTypeFAT, "ABCDEFGHIJKL", 63, "The name is too long. The limit is 11 characters.",
         "ABCDEFGHIJK"},
        {"FAT: lower case", kKTMediaFSTypeFAT, "donn\xC3\xA9" "es", 63,
         "The name contains lowercase letters. Use only uppercase letters.", "DONN\xC3\x89" "ES"},
        {"FAT: outside Windows-1252", kKTMediaFSTypeFAT, "\xCE\xA9MEGA", 45,
         "The name contains extended characters not supported by the format. Try restricting the name to characters "
         "in the Latin alphabet only.",
         ""},
        {"FAT: the euro sign is Windows-1252", kKTMediaFSTypeFAT, "\xE2\x82\xAC" "URO", 0, "", ""},
        {"FAT: a dot", kKTMediaFSTypeFAT, "A.B", 22,
         "The name contains invalid characters. Try restricting the name to alphanumeric characters only.", "A_B"},
        {"FAT: a bar", kKTMediaFSTypeFAT, "A|B", 22,
         "The name contains invalid characters. Try restricting the name to alphanumeric characters only.", "A_B"},
        {"exFAT: 11 characters", kKTMediaFSTypeExFAT, "abcdefghijk", 0, "", ""},
        {"exFAT: 12 characters", kKTMediaFSTypeExFAT, "abcdefghijkl", 63,
         "The name is too long. The limit is 11 characters.", "abcdefghijk"},
        {"exFAT: 300 characters", kKTMediaFSTypeExFAT, std::string(300, 'x'), 63,
         "The name is too long. The limit is 11 characters.", std::string(11, 'x')},
        {"exFAT: six emoji are 12 units", kKTMediaFSTypeExFAT, repeat(kEmoji, 6), 63,
         "The name is too long. The limit is 11 characters.", repeat(kEmoji, 5)},
        {"exFAT: any script", kKTMediaFSTypeExFAT, "\xE6\x97\xA5\xE6\x9C\xAC", 0, "", ""},
        {"exFAT: a colon", kKTMediaFSTypeExFAT, "a:b", 22,
         "The name contains invalid characters. Try restricting the name to alphanumeric characters only.", "a_b"},
        {"exFAT: a backslash", kKTMediaFSTypeExFAT, "a\\b", 22,
         "The name contains invalid characters. Try restricting the name to alphanumeric characters only.", "a_b"},
        {"ext4: 16 bytes", kKTMediaFSTypeExt4, std::string(16, 'e'), 0, "", ""},
        {"ext4: 17 bytes", kKTMediaFSTypeExt4, std::string(17, 'e'), 63, "The name is too long. The limit is 16 bytes.",
         std::string(16, 'e')},
        {"ext4: 17 bytes, cut between characters", kKTMediaFSTypeExt4, "a" + repeat("\xC3\xA9", 8), 63,
         "The name is too long. The limit is 16 bytes.", "a" + repeat("\xC3\xA9", 7)},
        {"ext3: 17 bytes", kKTMediaFSTypeExt3, std::string(17, 'e'), 63, "The name is too long. The limit is 16 bytes.",
         std::string(16, 'e')},
        {"ext2: eight two-byte characters", kKTMediaFSTypeExt2, repeat("\xC3\xA9", 8), 0, "", ""},
        {"ext4: characters FAT refuses", kKTMediaFSTypeExt4, "a:b.c", 0, "", ""},
        {"HFS+: 255 units", kKTMediaFSTypeHFSPlusJ, std::string(255, 'h'), 0, "", ""},
        {"HFS+: 256 units", kKTMediaFSTypeHFSPlusJ, std::string(256, 'h'), 63,
         "The name is too long. The limit is 255 characters.", std::string(255, 'h')},
        {"HFSX: 128 emoji are 256 units", kKTMediaFSTypeHFSPlusCSJ, repeat(kEmoji, 128), 63,
         "The name is too long. The limit is 255 characters.", repeat(kEmoji, 127)},
    };
    for (const auto& c : cases) {
        const auto refusal = VLRepartValidateVolumeName(c.name, c.fsType);
        if (!c.code) {
            EXPECT_FALSE(refusal) << c.what << ": " << (refusal ? refusal->message : "");
            continue;
        }
        // Fatal, because the lines below read through refusal; a failure here ends the test and
        // the later rows are not run.
        ASSERT_TRUE(refusal) << c.what;
        EXPECT_EQ(refusal->code, c.code) << c.what;
        EXPECT_EQ(refusal->message, c.message) << c.what;
        EXPECT_EQ(refusal->suggestedName, c.suggested) << c.what;
        if (!refusal->suggestedName.empty()) {
            // The same file system must accept the suggestion, or a user who takes it would be
            // refused again.
            EXPECT_FALSE(VLRepartValidateVolumeName(refusal->suggestedName, c.fsType))
                << c.what << ": the suggestion passes";
        }
    }
}

TEST(VolumeNameRules, FATNamesAreWhatWindows1252Encodes)
{
    // iconv is the judge of what Windows-1252 holds.
    velmora_test::ScratchDir dir{"cp1252"};
    // Windows-1252 has Æ, Œ, ™ and †, but not Ł, Ж, the full-width A or the emoji. The last name
    // begins with a plain A, so one character outside the set must be enough.
    for (const std::string& name : std::vector<std::string>{"\xC3\x86" "GIR", "\xC5\x92UVRE", "\xC5\x81" "ODZ", "\xD0\x96", "\xE2\x84\xA2",
                                   "\xE2\x80\xA0", "\xEF\xBC\xA1", "A" + kEmoji}) {
        // printf %s adds no newline and does not interpret the name; a pipeline's status is that
        // of its last command, here iconv.
        const auto r = velmora_test::run_command(
            dir, "(printf %s " + velmora_test::shell_quote(name) + " | iconv -f UTF-8 -t WINDOWS-1252)");
        const auto refusal = VLRepartValidateVolumeName(name, kKTMediaFSTypeFAT);
        // Only code 45 is compared; a refusal for another reason counts as encodable.
        EXPECT_EQ(refusal && refusal->code == 45, r.status != 0) << name << ": iconv " << r.status;
    }
}

} // namespace
