/*
 * Makes the machine start once from a chosen drive, by finding the matching entry in the
 * firmware's list or the GRUB menu and handing it to efibootmgr or grub-reboot.
 * VLBootTargetForVolume collects the drive's identifiers from the registry; VLSetNextBoot takes
 * them and bootsByEFI decides which table they are looked up in. The two table parsers work on
 * text alone, so they need neither root nor a firmware. Nothing is kept between calls: the tables
 * are read anew each time.
 */
#include "boot/next_boot.h"

#include <sys/stat.h>

#include <cctype>
#include <sstream>

#include "base/run_tool.h"
#include "platform/foundation/plist.h"
#include "platform/iokit/registry.h"

namespace {

// The search path and language every boot tool runs with: nothing of the
// caller's environment reaches it.
const std::vector<std::string> kToolEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
constexpr double kToolTimeLimit = 60;
// The default loader path that UEFI defines for removable media on x86-64, so a new entry needs no
// knowledge of which system is on the drive.
constexpr char kRemovableLoader[] = "\\EFI\\BOOT\\BOOTX64.EFI";

std::string lower(std::string text)
{
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 0x7F can be where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Runs a boot tool; its standard output in out. False with the reason when
// it could not run or ended with a status other than 0.
bool runBootTool(const VLBootTools& tools, const std::string& name, const std::vector<std::string>& arguments,
                 std::string* out, std::string* why)
{
    // The tool gets empty standard input. A run that did not end by exiting counts as a failure
    // whatever its status, and out is written only on success.
    ns::Data output, error;
    KT::tool_options options;
    options.environment = kToolEnvironment;
    options.time_limit = kToolTimeLimit;
    const auto result = KT::run_tool(tools.toolsFolder + "/" + name, arguments, ns::Data(), &output, &error, options);
    if (result.end != KT::tool_end::exited || result.status != 0) {
        if (why) {
            *why = name + " failed (status " + std::to_string(result.status) + ")";
            if (const std::string text = trim(std::string(error.view())); !text.empty()) *why += ": " + text;
        }
        return false;
    }
    if (out) *out = std::string(output.view());
    return true;
}

// The quoted word (single or double quotes) that starts at or after at;
// at moves past it. Empty when there is none.
std::string quotedWord(const std::string& line, std::size_t& at)
{
    // Either kind of quote opens the word and only the same kind closes it. For "menuentry
    // 'Ubuntu' {" from 0, the quotes are at 10 and 17, the result is Ubuntu and at becomes 18.
    // When no closed word is found, at stays unchanged.
    const auto open = line.find_first_of("'\"", at);
    if (open == std::string::npos) return {};
    const auto close = line.find(line[open], open + 1);
    if (close == std::string::npos) return {};
    at = close + 1;
    return line.substr(open + 1, close - open - 1);
}

// One open menuentry or submenu of the GRUB menu while it is being read; the names of the open
// ones, outermost first, form the path given to grub-reboot.
struct MenuBlock {
    bool submenu = false;
    std::string name; // id, else title
};

// Tells whether a command line of a menu entry names the root file system, either as the kernel's
// root=UUID= argument or in a search by --fs-uuid. The line is lowered here, but uuid must already
// be lower case. Whole words are compared, so a UUID that is only part of a longer word does not
// match.
bool namesRoot(const std::string& line, const std::string& uuid)
{
    const std::string l = lower(line);
    const bool search = l.rfind("search", 0) == 0 && l.find("--fs-uuid") != std::string::npos;
    std::istringstream words(l);
    for (std::string w; words >> w;)
        if (w == "root=uuid=" + uuid || (search && w == uuid)) return true;
    return false;
}

std::string joined(const std::vector<MenuBlock>& stack)
{
    std::string path;
    for (const auto& b : stack) path += (path.empty() ? "" : ">") + b.name;
    return path;
}

} // namespace

VLBootTools VLBootTools::standard()
{
    return {"/usr/sbin", "/sys/firmware/efi", "/boot/grub/grub.cfg"};
}

bool VLBootTools::bootsByEFI() const
{
    struct stat st {};
    // Follows links and accepts only a folder. An empty firmwareFolder means no EFI, without
    // asking the file system.
    return !firmwareFolder.empty() && ::stat(firmwareFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool VLBootTools::secureBootEnabled() const
{
    if (!bootsByEFI()) return false;
    // efivarfs: a small file (attributes, then the value); anything larger
    // is not this variable.
    const auto bytes =
        ns::readFileContents(firmwareFolder + "/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", nullptr, 64);
    // Exactly five bytes are expected, so index 4 is the value byte after the four attribute
    // bytes. A failed read gives false too.
    return bytes && bytes->length() == 5 && bytes->bytes()[4] == 1;
}

std::vector<VLEFIBootEntry> VLParseEFIBootEntries(const std::string& listing)
{
    std::vector<VLEFIBootEntry> entries;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // "Boot0003* label<TAB>device path", the star marking an active entry.
        if (line.size() < 9 || line.compare(0, 4, "Boot") != 0) continue;
        // The four characters after "Boot" must all be hexadecimal, which drops the other lines
        // efibootmgr prints: "BootCurrent: 0003" gives "Curr" and "BootOrder: 0003" gives "Orde".
        const std::string number = line.substr(4, 4);
        bool hex = true;
        for (char c : number) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
        if (!hex) continue;
        std::size_t at = 8;
        if (at < line.size() && line[at] == '*') ++at;
        if (at >= line.size() || line[at] != ' ') continue;
        const std::string rest = line.substr(at + 1);
        // Without a tab, the whole rest is the label and the path stays empty, so such an entry
        // can never match a partition.
        const auto tab = rest.find('\t');
        entries.push_back({number, trim(rest.substr(0, tab)), tab == std::string::npos ? "" : trim(rest.substr(tab + 1))});
    }
    return entries;
}

VLEFIBootEntry VLEFIEntryForPartition(const std::vector<VLEFIBootEntry>& entries, const std::string& partitionUUID)
{
    if (partitionUUID.empty()) return {};
    // Device paths hold the partition as "HD(2,GPT,<id>,0x800,...)". The commas on both sides make
    // the ID match as a whole field. The first matching entry wins.
    const std::string wanted = "gpt," + lower(partitionUUID) + ",";
    for (const auto& e : entries)
        if (lower(e.path).find(wanted) != std::string::npos) return e;
    return {};
}

std::string VLGrubEntryForRoot(const std::string& grubConfig, const std::string& rootUUID)
{
    if (rootUUID.empty()) return {};
    const std::string uuid = lower(rootUUID);
    // stack holds the open menu blocks and isMenu has one flag for each open brace, so stack is as
    // long as the number of true flags. For a submenu with id "adv" around an entry with id "lin",
    // a line with the wanted root=UUID= finds both on the stack and gives "adv>lin".
    std::vector<MenuBlock> stack;
    // Other braces (of "if" or function bodies) are counted so that their
    // closing lines do not end a menu block.
    std::vector<bool> isMenu;
    std::istringstream lines(grubConfig);
    for (std::string raw; std::getline(lines, raw);) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        // The space in both prefixes keeps out names that merely begin alike, such as an
        // assignment to menuentry_id_option.
        const bool entry = line.rfind("menuentry ", 0) == 0, submenu = line.rfind("submenu ", 0) == 0;
        if ((entry || submenu) && line.back() == '{') {
            std::size_t at = 0;
            MenuBlock block{submenu, quotedWord(line, at)};
            // The search starts after the title, so the same text inside a title is not taken for
            // the option. An empty or unquoted id leaves the title as the name.
            if (const auto id = line.find("$menuentry_id_option", at); id != std::string::npos) {
                std::size_t idAt = id;
                if (std::string text = quotedWord(line, idAt); !text.empty()) block.name = text;
            }
            stack.push_back(block);
            isMenu.push_back(true);
            continue;
        }
        if (line == "}") {
            if (!isMenu.empty()) {
                if (isMenu.back()) stack.pop_back();
                isMenu.pop_back();
            }
            continue;
        }
        if (line.back() == '{') {
            isMenu.push_back(false);
            continue;
        }
        // Only lines whose innermost menu block is an entry count; a submenu itself starts
        // nothing. An "if" body inside an entry still counts, as its brace adds to isMenu but not
        // to stack.
        if (!stack.empty() && !stack.back().submenu && namesRoot(line, uuid)) return joined(stack);
    }
    return {};
}

bool VLSetNextBoot(const VLBootTools& tools, const VLBootTarget& target, std::string* why)
{
    if (!tools.bootsByEFI()) {
        std::string menu;
        // A menu that cannot be read stays empty and ends in the same "no entry" answer below.
        if (auto bytes = ns::readFileContents(tools.grubConfig, nullptr, 16u << 20)) menu = std::string(bytes->view());
        const std::string entry = VLGrubEntryForRoot(menu, target.rootUUID);
        if (entry.empty()) {
            if (why) *why = "the start-up menu has no entry for the drive";
            return false;
        }
        return runBootTool(tools, "grub-reboot", {entry}, nullptr, why);
    }
    // Checked before any tool runs, so a drive that lacks these facts leaves the firmware's
    // entries untouched.
    if (target.espPartition <= 0 || target.espPartitionUUID.empty() || target.disk.empty()) {
        if (why) *why = "the drive has no EFI system partition";
        return false;
    }
    std::string listing;
    if (!runBootTool(tools, "efibootmgr", {"-v"}, &listing, why)) return false;
    // An entry that already loads from this partition is used again, so repeated calls do not pile
    // up entries in the firmware.
    VLEFIBootEntry entry = VLEFIEntryForPartition(VLParseEFIBootEntries(listing), target.espPartitionUUID);
    if (entry.number.empty()) {
        // A new entry stays out of the boot order: it is started only when
        // asked for, as now.
        if (!runBootTool(tools, "efibootmgr",
                         {"--create-only", "--disk", "/dev/" + target.disk, "--part",
                          std::to_string(target.espPartition), "--label", target.label, "--loader", kRemovableLoader},
                         nullptr, why) ||
            !runBootTool(tools, "efibootmgr", {"-v"}, &listing, why))
            return false;
        // The firmware's number for the new entry is learned by listing again and searching by
        // partition, not by reading the output of the creating call.
        entry = VLEFIEntryForPartition(VLParseEFIBootEntries(listing), target.espPartitionUUID);
        if (entry.number.empty()) {
            if (why) *why = "the firmware shows no entry for the drive";
            return false;
        }
    }
    return runBootTool(tools, "efibootmgr", {"--bootnext", entry.number}, nullptr, why);
}

bool VLClearNextBoot(const VLBootTools& tools, std::string* why)
{
    if (!tools.bootsByEFI()) return true; // GRUB's choice holds for one start by itself
    std::string listing;
    if (!runBootTool(tools, "efibootmgr", {}, &listing, why)) return false;
    // Looked up first so that having no choice to take back is a success and the deleting call is
    // not made.
    if (listing.find("BootNext:") == std::string::npos) return true;
    return runBootTool(tools, "efibootmgr", {"--delete-bootnext"}, nullptr, why);
}

std::optional<VLBootTarget> VLBootTargetForVolume(const iokit::registry& registry, const std::string& bsdName)
{
    const auto volume = registry.media_entry(bsdName);
    // A whole disk is refused here; the next check also requires the parent to be a disk, since
    // the partitions are searched under it.
    if (!volume || volume->properties.boolean(iokit::kWholeKey).value_or(false)) return std::nullopt;
    const auto disk = registry.parent(*volume);
    if (!disk || !disk->conforms_to(iokit::kIOMediaClass)) return std::nullopt;
    VLBootTarget target;
    target.rootUUID = volume->tags.string("UUID").value_or("");
    target.label = volume->tags.string("LABEL").value_or("");
    if (target.label.empty()) target.label = "Ignivane";
    target.disk = disk->properties.string(iokit::kBSDNameKey).value_or("");
    // The EFI system partition of the same disk: by GPT type, or by the MBR
    // type byte 0xEF.
    for (const auto& name : registry.bsd_names()) {
        const auto part = registry.media_entry(name);
        // Only partitions with the same parent disk qualify, so another drive's EFI system
        // partition is never picked. The first one found ends the search.
        if (!part || part->parent_id != disk->id) continue;
        const std::string content = lower(part->properties.string(iokit::kContentKey).value_or(""));
        if (content != "efi" && content != "c12a7328-f81f-11d2-ba4b-00a0c93ec93b") continue;
        // Missing facts become 0 or empty and the target is still returned; VLSetNextBoot refuses
        // it on an EFI machine, while the GRUB way needs only rootUUID.
        target.espPartition = static_cast<int>(part->properties.int64(iokit::kPartitionIDKey).value_or(0));
        target.espPartitionUUID = lower(part->properties.string(iokit::kUUIDKey).value_or(""));
        break;
    }
    return target;
}
