/*
 * Checks the reader of property lists embedded in ELF programs against outside tools and against
 * damaged files. The first tests let objcopy extract or add a section and hold the dictionary from
 * copyInfoDictionaryForExecutable() against it. The later ones use ElfImage, which lays out a
 * three-section file in memory: make() fills in consistent offsets, mutated() spoils the result
 * afterwards, and readImage() writes the bytes to a scratch file and runs the reader on it. One
 * test proves the unspoiled image readable, so that an empty result for a spoiled one can be put
 * down to its change. objcopy and plistutil must be installed.
 */
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <functional>

#include "platform/foundation/plist.h"
#include "platform/launchd/embedded_plist.h"
#include "platform/launchd/tests/launchd_test_support.h"

// This test program carries an information property list the way the
// helper program does, so that the reader can be checked against objcopy.
// The keys are in sorted order so that plistutil prints both sides alike.
__attribute__((section(".kt_info_plist"), used)) const char kTestInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "\t<key>CFBundleIdentifier</key>\n\t<string>com.kestrunelabs.test.embedded</string>\n"
    "\t<key>CFBundleVersion</key>\n\t<string>4.5.6</string>\n"
    "\t<key>KTIPCPrefersXPC</key>\n\t<true/>\n"
    "</dict>\n</plist>\n";

namespace launchd {
namespace {

using testing::readFile;
using testing::runCommand;
using testing::ScratchDir;
using testing::writeFile;

std::string selfPath()
{
    // The link is resolved here because objcopy runs as a separate process, in which
    // /proc/self/exe would name objcopy itself.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// plistutil's XML text of a property-list file.
std::string plistutilXML(const std::string& path)
{
    std::string out;
    // runCommand() merges standard error into out, so a warning from plistutil becomes part of the
    // compared text. This is EXPECT because ASSERT needs a function that returns void.
    EXPECT_EQ(runCommand({"plistutil", "-i", path, "-f", "xml"}, &out), 0) << path;
    return out;
}

// Two routes lead to the same list: objcopy cuts the section out of the running program, and the
// reader parses it in place. Both results then pass through plistutil, so layout and encoding drop
// out and only the contents are compared.
TEST(EmbeddedPlist, ReadsWhatObjcopyExtractsFromThisProgram)
{
    ScratchDir dir;
    const std::string section = dir.file("section.bin");
    ASSERT_EQ(runCommand({"objcopy", "-O", "binary", "--only-section=.kt_info_plist", selfPath(), section}), 0);
    std::string extracted = readFile(section);
    ASSERT_FALSE(extracted.empty());
    // The array carries its terminating NUL; plistutil wants the text alone.
    while (!extracted.empty() && extracted.back() == '\0') {
        extracted.pop_back();
    }
    writeFile(section, extracted);

    const auto info = copyInfoDictionaryForExecutable(selfPath());
    ASSERT_TRUE(info.has_value());
    const auto ours = ns::dataFromPropertyList(*info, ns::PropertyListFormat::Binary);
    ASSERT_TRUE(ours.has_value());
    writeFile(dir.file("ours.plist"), std::string(ours->view()));

    EXPECT_EQ(plistutilXML(dir.file("ours.plist")), plistutilXML(section));
    EXPECT_EQ(info->string("CFBundleVersion"), "4.5.6");
}

// objcopy puts a property list into a copy of another program; the reader
// finds it there, binary or XML.
TEST(EmbeddedPlist, ReadsASectionThatObjcopyAdded)
{
    ScratchDir dir;
    const std::string xml = dir.file("Info.plist");
    writeFile(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleVersion</key><string>1.0.9</string>"
                   "<key>Numbers</key><array><integer>1</integer><integer>-2</integer></array>"
                   "</dict></plist>\n");
    const std::string binary = dir.file("Info.bplist");
    ASSERT_EQ(runCommand({"plistutil", "-i", xml, "-o", binary, "-f", "bin"}), 0);

    for (const std::string& payload : {xml, binary}) {
        const std::string program = dir.file("true-with-plist");
        // Both rounds use the same output name; removing it first keeps the second round from
        // reading the first one's program.
        std::filesystem::remove(program);
        ASSERT_EQ(runCommand({"objcopy", "--add-section", std::string(kInfoPlistSection) + "=" + payload, "/bin/true",
                              program}),
                  0);
        const auto info = copyInfoDictionaryForExecutable(program);
        ASSERT_TRUE(info.has_value()) << payload;
        EXPECT_EQ(info->string("CFBundleVersion"), "1.0.9");
        // A negative number inside an array shows that nested and signed values survive in both
        // encodings.
        EXPECT_EQ(info->valueAtPath({"Numbers", 1}).int64(), -2);
        // The program carries only the information list, so asking for the other section name must
        // not return it.
        EXPECT_FALSE(copyEmbeddedPropertyList(program, kLaunchdPlistSection).has_value());
    }
    // The program it came from has no such section.
    EXPECT_FALSE(copyInfoDictionaryForExecutable("/bin/true").has_value());
}

// A small ELF file made field by field: header, the section's bytes, the
// name table and the section headers (null, names, payload).
struct ElfImage {
    Elf64_Ehdr header{};
    std::vector<Elf64_Shdr> sections;
    std::string names;
    std::string payload;

    // The order of the parts must match the offsets that make() computes: header, payload, names,
    // section headers. Nothing is recomputed here, so a changed field reaches the file exactly as
    // it was set.
    std::string bytes() const
    {
        std::string out(reinterpret_cast<const char*>(&header), sizeof header);
        out += payload;
        out += names;
        out.append(reinterpret_cast<const char*>(sections.data()), sections.size() * sizeof(Elf64_Shdr));
        return out;
    }

    // Lays the file out without padding. With kPayload (88 bytes) and the 14-character section
    // name, the payload starts at 64, the 26-byte name table at 152 and the section headers at
    // 178, which makes a file of 370 bytes.
    static ElfImage make(const std::string& sectionName, const std::string& payload)
    {
        ElfImage image;
        image.payload = payload;
        // The length 11 is given because the literal holds NULs and would otherwise end at the
        // first. Those bytes are the empty name, ".shstrtab" and its NUL, so sectionName starts at
        // offset 11.
        image.names = std::string("\0.shstrtab\0", 11) + sectionName + std::string(1, '\0');
        Elf64_Ehdr& h = image.header;
        std::memcpy(h.e_ident, ELFMAG, SELFMAG);
        h.e_ident[EI_CLASS] = ELFCLASS64;
        h.e_ident[EI_DATA] = ELFDATA2LSB;
        h.e_ident[EI_VERSION] = EV_CURRENT;
        h.e_type = ET_EXEC;
        h.e_machine = EM_X86_64;
        h.e_version = EV_CURRENT;
        h.e_ehsize = sizeof(Elf64_Ehdr);
        h.e_shentsize = sizeof(Elf64_Shdr);
        h.e_shnum = 3;
        h.e_shstrndx = 1;
        h.e_shoff = sizeof(Elf64_Ehdr) + payload.size() + image.names.size();
        image.sections.resize(3);
        Elf64_Shdr& names = image.sections[1];
        names.sh_name = 1;
        names.sh_type = SHT_STRTAB;
        names.sh_offset = sizeof(Elf64_Ehdr) + payload.size();
        names.sh_size = image.names.size();
        Elf64_Shdr& data = image.sections[2];
        // Offset of sectionName in the name table; it has to change whenever the 11-byte prefix
        // above does.
        data.sh_name = 11;
        data.sh_type = SHT_PROGBITS;
        // objcopy's binary output holds only allocated sections, so without this flag the
        // cross-check with objcopy would extract nothing.
        data.sh_flags = SHF_ALLOC;
        data.sh_offset = sizeof(Elf64_Ehdr);
        data.sh_size = payload.size();
        return image;
    }
};

const std::string kPayload = "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>2.0</string></dict></plist>";

// Each call overwrites the same image.elf, so one scratch folder serves a whole run of cases.
std::optional<ns::Dict> readImage(const ScratchDir& dir, const std::string& bytes)
{
    const std::string path = dir.file("image.elf");
    writeFile(path, bytes);
    return copyInfoDictionaryForExecutable(path);
}

// The control for the malformed cases: an independent tool finds exactly kPayload in the unchanged
// image, and the reader accepts the same bytes.
TEST(EmbeddedPlist, TheHandMadeImageIsOneObjcopyReads)
{
    ScratchDir dir;
    const auto image = ElfImage::make(kInfoPlistSection, kPayload);
    writeFile(dir.file("image.elf"), image.bytes());
    ASSERT_EQ(runCommand({"objcopy", "-O", "binary", "--only-section=.kt_info_plist", dir.file("image.elf"),
                          dir.file("out.bin")}),
              0);
    EXPECT_EQ(readFile(dir.file("out.bin")), kPayload);
    const auto info = readImage(dir, image.bytes());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->string("CFBundleVersion"), "2.0");
}

// The bytes come from a function, so each image is built only when the loop reaches its case.
struct MalformedCase {
    const char* name;
    std::function<std::string()> bytes;
};

// The change is applied after the layout is fixed. A change that alters the length of names or
// payload must therefore correct the offsets and sizes behind it itself.
std::string mutated(const std::function<void(ElfImage&)>& change)
{
    auto image = ElfImage::make(kInfoPlistSection, kPayload);
    change(image);
    return image.bytes();
}

TEST(EmbeddedPlist, HostileFilesGiveNothing)
{
    // The wrapping cases hold values whose 64-bit sum with the other operand looks small: headers
    // at UINT64_MAX - 10 plus 192 bytes end at 181, and a section at 64 with size UINT64_MAX - 8
    // ends at 55, both inside the 370-byte file. Only a bounds check that does not overflow turns
    // them down. The SHT_NOBITS case keeps a valid offset and size, so the type alone must rule it
    // out, and the two near-miss names catch a comparison that stops early.
    const std::vector<MalformedCase> cases = {
        {"empty file", [] { return std::string(); }},
        {"text file", [] { return std::string("#!/bin/sh\nexit 0\n"); }},
        {"header cut short", [] { return mutated([](ElfImage&) {}).substr(0, 40); }},
        {"bad magic", [] { return mutated([](ElfImage& i) { i.header.e_ident[1] = 'X'; }); }},
        {"32-bit class", [] { return mutated([](ElfImage& i) { i.header.e_ident[EI_CLASS] = ELFCLASS32; }); }},
        {"big-endian", [] { return mutated([](ElfImage& i) { i.header.e_ident[EI_DATA] = ELFDATA2MSB; }); }},
        {"section header size", [] { return mutated([](ElfImage& i) { i.header.e_shentsize = 40; }); }},
        {"no section headers", [] { return mutated([](ElfImage& i) { i.header.e_shoff = 0; }); }},
        {"headers past the end", [] { return mutated([](ElfImage& i) { i.header.e_shoff += 4096; }); }},
        {"headers offset wraps", [] { return mutated([](ElfImage& i) { i.header.e_shoff = UINT64_MAX - 10; }); }},
        {"more headers than the file", [] { return mutated([](ElfImage& i) { i.header.e_shnum = 60000; }); }},
        {"name table index out of range", [] { return mutated([](ElfImage& i) { i.header.e_shstrndx = 7; }); }},
        {"name table past the end", [] { return mutated([](ElfImage& i) { i.sections[1].sh_offset = 1 << 20; }); }},
        {"name table size wraps",
         [] { return mutated([](ElfImage& i) { i.sections[1].sh_size = UINT64_MAX; }); }},
        {"section name out of range", [] { return mutated([](ElfImage& i) { i.sections[2].sh_name = 500; }); }},
        {"unterminated name table", [] {
             // Dropping the last NUL shortens the table by one byte, so its size and the header
             // offset (178 becomes 177) follow. The missing terminator is then the only defect.
             return mutated([](ElfImage& i) {
                 i.names.pop_back();
                 i.sections[1].sh_size -= 1;
                 i.header.e_shoff -= 1;
             });
         }},
        {"section past the end", [] { return mutated([](ElfImage& i) { i.sections[2].sh_offset = 1 << 20; }); }},
        {"section size wraps", [] { return mutated([](ElfImage& i) { i.sections[2].sh_size = UINT64_MAX - 8; }); }},
        {"section without bytes", [] { return mutated([](ElfImage& i) { i.sections[2].sh_type = SHT_NOBITS; }); }},
        {"empty section", [] { return mutated([](ElfImage& i) { i.sections[2].sh_size = 0; }); }},
        {"other section name", [] { return ElfImage::make(".kt_info_plisx", kPayload).bytes(); }},
        {"longer section name", [] { return ElfImage::make(".kt_info_plist2", kPayload).bytes(); }},
        {"not a property list", [] { return ElfImage::make(kInfoPlistSection, "not a plist at all").bytes(); }},
        {"array, not a dictionary", [] {
             return ElfImage::make(kInfoPlistSection, "<plist version=\"1.0\"><array><string>x</string></array></plist>")
                 .bytes();
         }},
        {"section over the size limit", [] {
             // One byte more than the limit, in a section that is otherwise well placed.
             return ElfImage::make(kInfoPlistSection, std::string(kMaxEmbeddedPlistBytes + 1, ' ')).bytes();
         }},
    };
    ScratchDir dir;
    // EXPECT lets the loop go on, so one run reports every case that fails, by name.
    for (const auto& c : cases) {
        EXPECT_FALSE(readImage(dir, c.bytes()).has_value()) << c.name;
    }
    EXPECT_FALSE(copyInfoDictionaryForExecutable(dir.path()).has_value()) << "a folder";
    EXPECT_FALSE(copyInfoDictionaryForExecutable(dir.file("missing")).has_value()) << "nothing there";
}

// Counts and the name-table index that do not fit the header's 16-bit
// fields live in section 0; the reader follows them there.
TEST(EmbeddedPlist, ExtendedSectionCountsAreFollowed)
{
    ScratchDir dir;
    // Section 0 supplies the same values that make() puts in the header, 3 sections and name table
    // 1, so the image must read just like the unchanged one.
    const auto bytes = mutated([](ElfImage& i) {
        i.header.e_shnum = 0;
        i.sections[0].sh_size = 3;
        i.header.e_shstrndx = SHN_XINDEX;
        i.sections[0].sh_link = 1;
    });
    const auto info = readImage(dir, bytes);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->string("CFBundleVersion"), "2.0");
}

} // namespace
} // namespace launchd
