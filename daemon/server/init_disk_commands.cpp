// startInitializeDisk: erases a whole disk and lays down a new partition
// scheme with its volumes, and where the request asks for one an APFS
// container with its volumes, through the disk tool (systools/diskutil)
// run as a chain of commands that share one serial: partitionDisk, list,
// apfs createContainer, one apfs addVolume per APFS volume. The client sees
// one command and one end.
//
// The whole request is checked before the first link starts (the disk must
// be a whole disk the kernel knows, every volume well formed), and a link
// that fails, or an APFS step whose result cannot be found, ends the chain
// with "error" "failed" and the tool's own error line as "info".
#include <regex>

#include "base/string_extensions.h"
#include "daemon/app/helper_app.h"
#include "daemon/server/command_server.h"
#include "platform/iokit/device_names.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

// The request writes this GUID between percent signs, while the disk tool's listing is matched
// against the bare form below. The two must stay the same GUID, or handleInitDiskEnd no longer
// finds the partition that was made for the container.
constexpr char kPlaceholder[] = "%FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF%";
constexpr char kPlaceholderListed[] = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF";
constexpr char kEFI[] = "%C12A7328-F81F-11D2-BA4B-00A0C93EC93B%";
// This key and the next name values kept on a command rather than in its results. nextInitDiskLink
// copies both from link to link.
constexpr char kContainerKey[] = "containerDeviceKey";
constexpr char kVolumeIndexKey[] = "volumeIndexKey";

// Logging must not disturb a running chain: without a logger this does nothing, and a
// std::exception from the write is swallowed.
template <class... Args>
void init_trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(0, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}

std::string diskTool()
{
    return VLToolsFolder() + "/diskutil";
}

// The tool's output with CR LF and lone CR made LF and every terminal
// erase-to-end-of-line sequence taken out.
std::string cleaned(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the LF of a CR LF pair, so the pair gives one line end and not an extra empty
            // line.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text.compare(i, 3, "\x1b[K") == 0) {
            // The loop's own increment skips the third character. A sequence cut off at the end of
            // the text does not compare equal and is copied as it is.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Empty lines are kept, but a final LF adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The placeholder entry of the request's volumes, or null.
const ns::Dict* placeholderEntry(const ns::Dict& request)
{
    // The first match wins. The result points into the request, so it may be used only while the
    // request lives.
    if (const ns::Array* volumes = request.get("volumes").arrayPtr())
        for (const auto& v : *volumes)
            if (const ns::Dict* d = v.dictPtr(); d && d->get("type").stringValue() == kPlaceholder) return d;
    return nullptr;
}

// A failed link: "error" stays "failed", "info" is the tool's last error line.
void noteFailure(const CommandRef& link, const char* what)
{
    init_trace(1, what, static_cast<std::int64_t>(link->exitStatus()));
    link->results().set("error", "failed");
    // Each match overwrites the one before, so the last one stays. Without such a line "info" is
    // not set here. The 7 is the length of "Error: ".
    for (const auto& line : linesOf(cleaned(link->output())))
        if (line.rfind("Error: ", 0) == 0) link->results().set("info", line.substr(7));
}

} // namespace

// Builds what follows the disk's name in partitionDisk: the volume count, the scheme, then type,
// name and size for each volume. Table 2 with one volume of type "JHFS+", name "Data" and size
// 1000000 gives "1", "GPTFormat", "JHFS+", "Data", "1000000B". A bad volume list gives an empty
// result and a text in error, which must not be null.
std::vector<std::string> VLInitializeDiskArguments(const ns::Dict& request, std::string* error)
{
    const std::int64_t table = request.get("table_type").int64Value(0);
    const ns::Array* volumes = request.get("volumes").arrayPtr();
    // Without a volume list the disk gets one volume over its whole size, for tables 1 and 2 only.
    // Other tables give an empty result with no error text, which startInitializeDisk answers with
    // -1.
    if (!volumes) {
        if (table != 1 && table != 2) return {};
        std::string name = request.get("name").stringValue();
        if (name.empty()) name = "Velmora";
        return {"1", table == 1 ? "APMFormat" : "GPTFormat", "Journaled HFS+", name, "100%"};
    }
    // The "0" only holds the place of the count, which is known after the loop because some
    // entries are passed over.
    std::vector<std::string> args = {"0"};
    switch (table) {
    case 1: args.push_back("APMFormat"); break;
    case 2:
    case 4: args.push_back("GPTFormat"); break;
    case 3: args.push_back("MBRFormat"); break;
    default: *error = "nil @ 50!"; return {};
    }
    std::size_t count = 0;
    bool rest = false;
    for (const auto& value : *volumes) {
        const ns::Dict* volume = value.dictPtr();
        if (!volume || !volume->get("type").isString() || volume->get("type").stringValue().empty()) {
            *error = "nil @ 57!";
            return {};
        }
        const std::string type = volume->get("type").stringValue();
        // Passed over before its name and size are checked, and not counted. A request with
        // nothing but such entries therefore ends at "No volume to make."
        if (type == kEFI) continue;
        const ns::Value& name = volume->get("name");
        const ns::Value& size = volume->get("size");
        // Name and size may each be missing, which has a meaning of its own below. When present
        // they must be a non-empty string and a number above zero.
        if ((!name.isNull() && (!name.isString() || name.stringValue().empty())) ||
            (!size.isNull() && (!size.isNumber() || size.int64Value(0) <= 0))) {
            *error = "A volume's name or size is not valid.";
            return {};
        }
        // These volumes are made only after the disk has been erased, so they are checked now.
        // continueCreateAPFSVolumeInContainer relies on it: it uses each entry as a dictionary
        // without testing.
        if (type == kPlaceholder)
            if (const ns::Array* apfs = volume->get("volumes").arrayPtr())
                for (const auto& a : *apfs) {
                    const ns::Dict* d = a.dictPtr();
                    if (!d || !d->get("type").isString() || !d->get("name").isString() ||
                        d->get("name").stringValue().empty()) {
                        *error = "An APFS volume needs a type and a name.";
                        return {};
                    }
                }
        args.push_back(type);
        args.push_back(name.isString() ? name.stringValue() : "%noformat%");
        if (size.isNull()) {
            // "R" asks the tool for the remaining space, which only one volume can take.
            if (rest) {
                *error = "A volume was already specified to take all space.";
                return {};
            }
            rest = true;
            args.push_back("R");
        } else {
            args.push_back(std::to_string(static_cast<unsigned long long>(size.int64Value())) + "B");
        }
        ++count;
    }
    if (count == 0) {
        *error = "No volume to make.";
        return {};
    }
    args[0] = std::to_string(count);
    return args;
}

// Gives the device name of the first listed partition with the placeholder type. Further ones are
// traced and, when others is not null, counted there.
std::optional<std::string> VLContainerPartitionInListing(const std::string& output, int* others)
{
    // Takes the type as group 1 and the device name as group 2, allowing characters outside
    // printable ASCII around the volume name. The row "   2: FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF
    // 100.0 GB   disk2s2" gives that GUID and "disk2s2". The whole line must match, so the output
    // has to be cleaned first.
    static const std::regex row(
        R"(^[\s]+[\d]+:[\s]+?([\w-]+)[\s]+?[^ -~]*[\w\s-]+[^ -~]*[\s]+?[\d\*\+\.]+ [A-Z]{2}[\s]+([A-Za-z][\w.-]*)$)");
    std::optional<std::string> found;
    if (others) *others = 0;
    for (const auto& line : linesOf(cleaned(output))) {
        std::smatch match;
        if (!std::regex_match(line, match, row) || match[1].str() != kPlaceholderListed) continue;
        if (!found) {
            found = match[2].str();
        } else {
            init_trace(2, "Multiple APFS containers detected!");
            if (others) ++*others;
        }
    }
    return found;
}

std::optional<std::string> VLContainerOfAPFSOperation(const std::string& output)
{
    static const std::regex line(R"(^Disk from APFS operation: ([A-Za-z][\w.-]*)$)");
    for (const auto& text : linesOf(cleaned(output))) {
        std::smatch match;
        if (std::regex_match(text, match, line)) return match[1].str();
    }
    return std::nullopt;
}

// Letters are joined in a fixed order: flags 0x0C give "BR". Other bits are ignored, and "0"
// stands in when none is set, so that "-role" still has a value after it.
std::string VLAPFSRoleText(std::uint64_t flags)
{
    std::string roles;
    if (flags & 0x04) roles += "B";
    if (flags & 0x08) roles += "R";
    if (flags & 0x10) roles += "V";
    return roles.empty() ? "0" : roles;
}

std::int32_t Controller::startInitializeDisk(const ns::Dict& request, std::string* error)
{
    const auto device = VLKnownDevicePath(request.get("dev"));
    const std::string name = request.get("dev").stringValue();
    std::string invalid;
    const auto args = VLInitializeDiskArguments(request, &invalid);
    // Tested before the disk, so a malformed request gets its reason even when the disk is refused
    // too. The refusals after it return -1 without a text.
    if (!invalid.empty()) {
        *error = invalid;
        return -1;
    }
    // Only a whole disk the kernel knows is ever erased.
    if (!device || iokit::device_names().is_partition(name) || args.empty()) return -1;
    auto command = Command::commandWithPath(diskTool());
    adoptCommand(command, request);
    // Failure is the starting state; a handler clears it only after its link has exited with 0.
    command->results().set("error", "failed");
    // The handler holds the controller weakly: a running tool does not keep it alive, and an exit
    // after it is gone does nothing.
    std::weak_ptr<Controller> weak = weak_from_this();
    command->setExitHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->initDiskEnd_ListPartitions(c);
    });
    std::vector<std::string> full = {"partitionDisk", name};
    full.insert(full.end(), args.begin(), args.end());
    if (!command->launchWithArgs(full)) return -1;
    return command->serial();
}

// Prepares the link after finished with the same request and the given exit handler, but does not
// launch it. The caller does, and must end the chain on the finished link if that fails.
CommandRef Controller::nextInitDiskLink(const CommandRef& finished, void (Controller::*handler)(const CommandRef&))
{
    auto next = Command::commandWithPath(diskTool(), finished);
    adoptCommand(next, finished->params());
    next->results().set("error", "failed");
    // Each link is a command of its own. Without this copy the volume step would lose the
    // container and begin again at index 0.
    for (const char* key : {kContainerKey, kVolumeIndexKey})
        next->setValue(finished->valueForUndefinedKey(key), key);
    std::weak_ptr<Controller> weak = weak_from_this();
    next->setExitHandler([weak, handler](const CommandRef& c) {
        if (auto self = weak.lock()) (self.get()->*handler)(c);
    });
    return next;
}

void Controller::endInitDiskChain(const CommandRef& link, const ns::Dict& results)
{
    link->results() = results;
    handleCommandEnd(link);
}

void Controller::initDiskEnd_ListPartitions(const CommandRef& link)
{
    if (link->exitStatus() != 0) {
        noteFailure(link, "diskutil partition terminated with %d");
        return handleCommandEnd(link);
    }
    // The partitionDisk output is not searched for the container; a fresh listing of the same disk
    // shows its device name.
    auto next = nextInitDiskLink(link, &Controller::handleInitDiskEnd);
    if (!next->launchWithArgs({"list", link->params().get("dev").stringValue()}))
        endInitDiskChain(link, ns::Dict{{"error", "failed"}, {"info", "The disk tool could not be started."}});
}

void Controller::handleInitDiskEnd(const CommandRef& link)
{
    if (link->exitStatus() != 0) {
        noteFailure(link, "diskutil partition terminated with %d");
        return handleCommandEnd(link);
    }
    // Cleared before the search because the work is complete here when the request has no
    // placeholder volume and none is listed.
    link->results().set("error", "");
    const auto container = VLContainerPartitionInListing(link->output(), nullptr);
    if (!container) {
        // Asked for a container that the new map does not show: the disk is
        // not what the client asked for.
        if (placeholderEntry(link->params()))
            link->results() = ns::Dict{{"error", "failed"}, {"info", "The APFS container partition was not made."}};
        return handleCommandEnd(link);
    }
    auto next = nextInitDiskLink(link, &Controller::handleCreateAPFSContainerEnd);
    if (!next->launchWithArgs({"apfs", "createContainer", *container}))
        endInitDiskChain(link, ns::Dict{{"error", "failed"}, {"info", "The disk tool could not be started."}});
}

void Controller::handleCreateAPFSContainerEnd(const CommandRef& link)
{
    if (link->exitStatus() != 0) {
        noteFailure(link, "diskutil apfs container terminated with %d");
        return handleCommandEnd(link);
    }
    link->results().set("error", "");
    const auto container = VLContainerOfAPFSOperation(link->output());
    if (!container) {
        link->results() = ns::Dict{{"error", "failed"}, {"info", "The new APFS container could not be found."}};
        return handleCommandEnd(link);
    }
    // Must be stored before the next link is made, since that is when the value is copied on.
    link->setValue(ns::Value(*container), kContainerKey);
    if (!continueCreateAPFSVolumeInContainer(*container, link)) handleCommandEnd(link);
}

// Launches the addVolume link for the next volume. True means that link now carries the chain;
// false means the caller must end the command, with success or failure already in the link's
// results.
bool Controller::continueCreateAPFSVolumeInContainer(const std::string& container, const CommandRef& link)
{
    const ns::Dict* placeholder = placeholderEntry(link->params());
    const ns::Array* volumes = placeholder ? placeholder->get("volumes").arrayPtr() : nullptr;
    if (!volumes || volumes->empty()) return false;
    // With two volumes the container's link has no index and counts as 0: 1 is stored and the
    // first volume launched. That link reads 1, stores 2 and launches the second, whose end reads
    // 2 and stops. The raised index is stored before nextInitDiskLink copies it.
    const std::int64_t index = link->valueForUndefinedKey(kVolumeIndexKey).int64Value(0);
    link->setValue(ns::Value(index + 1), kVolumeIndexKey);
    if (index < 0 || static_cast<std::size_t>(index) >= volumes->size()) return false;
    const ns::Dict& entry = *(*volumes)[static_cast<std::size_t>(index)].dictPtr();
    auto next = nextInitDiskLink(link, &Controller::handleCreateAPFSVolumeEnd);
    std::vector<std::string> args = {"apfs", "addVolume", container, entry.get("type").stringValue(),
                                     entry.get("name").stringValue(), "-role",
                                     VLAPFSRoleText(static_cast<std::uint64_t>(entry.get("flags").int64Value(0)))};
    if (entry.get("nomount").boolValue(false)) args.push_back("-nomount");
    if (!next->launchWithArgs(args)) {
        // Replaces the success the caller has already noted, so that the false returned here is
        // reported as a failure.
        link->results() = ns::Dict{{"error", "failed"}, {"info", "The disk tool could not be started."}};
        return false;
    }
    return true;
}

void Controller::handleCreateAPFSVolumeEnd(const CommandRef& link)
{
    if (link->exitStatus() != 0) {
        noteFailure(link, "diskutil apfs vol terminated with %d");
        return handleCommandEnd(link);
    }
    link->results().set("error", "");
    // Comes back here after each volume until the list is used up. A volume that fails ends the
    // chain above, and the ones made before it stay on the disk.
    if (!continueCreateAPFSVolumeInContainer(link->valueForUndefinedKey(kContainerKey).stringValue(), link))
        handleCommandEnd(link);
}
