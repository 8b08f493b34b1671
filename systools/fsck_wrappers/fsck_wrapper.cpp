#include "systools/fsck_wrappers/fsck_wrapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/process.h"
#include "drivetools/common/device_access.h"
#include "platform/foundation/plist.h"

namespace {

constexpr int kFailed = 8;

struct options {
    bool repair = false;
    bool plist = false;
    std::string device;
};

// Runs the tool and passes each line it prints on as an information
// message; answers its exit code (-1: it could not run or was killed).
int runTool(const std::vector<std::string>& command, fsck_messages& out)
{
    std::string pending;
    auto flush = [&](bool all) {
        std::size_t at;
        while ((at = pending.find('\n')) != std::string::npos || (all && !pending.empty())) {
            std::string line = pending.substr(0, at);
            pending.erase(0, at == std::string::npos ? pending.size() : at + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (!line.empty()) out.send("INFORMATION", line, {}, 1);
        }
    };
    const std::vector<std::string> arguments(command.begin() + 1, command.end());
    KT::launch_options launch;
    launch.environment = KT::minimal_environment();
    return KT::launch_and_read(
        command.front(), arguments,
        [&](const char* data, long length) {
            if (data) pending.append(data, static_cast<std::size_t>(length));
            flush(!data);
            return true;
        },
        launch);
}

bool parseOptions(int argc, char** argv, options& o)
{
    int c;
    ::opterr = 0;
    while ((c = ::getopt(argc, argv, "dfnlqyx")) != -1) {
        switch (c) {
        case 'y': o.repair = true; break;
        case 'n':
        case 'l': o.repair = false; break;
        case 'x': o.plist = true; break;
        case 'd':
        case 'f':
        case 'q': break;
        default: return false;
        }
    }
    if (::optind + 1 != argc) return false;
    o.device = argv[::optind];
    return !o.device.empty();
}

} // namespace

void fsck_messages::send(const char* type, const std::string& text, const std::vector<std::string>& parameters,
                     int verbosity)
{
    if (!plist_) {
        std::string line = text;
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            const std::string mark = "%" + std::to_string(i + 1) + "$@";
            if (auto at = line.find(mark); at != std::string::npos) line.replace(at, mark.size(), parameters[i]);
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        return;
    }
    ns::Array::Storage values;
    for (const auto& p : parameters) values.push_back(ns::Value(p));
    ns::Dict message{{"fsck_msg_type", type}, {"fsck_msg_string", text}, {"fsck_verbosity", verbosity}};
    if (!values.empty()) message.set("parameters", ns::Array(values));
    if (auto data = ns::dataFromPropertyList(ns::Value(message), ns::PropertyListFormat::XML)) {
        std::fwrite(data->view().data(), 1, data->view().size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

std::vector<std::string> fsck_verify_command(fsck_backend backend, const std::string& device)
{
    switch (backend) {
    case fsck_backend::exfat: return {"/usr/sbin/fsck.exfat", "-n", device};
    case fsck_backend::msdos: return {"/usr/sbin/fsck.fat", "-n", device};
    case fsck_backend::apfs: return {"/usr/sbin/apfsck", device};
    }
    return {};
}

std::vector<std::string> fsck_repair_command(fsck_backend backend, const std::string& device)
{
    switch (backend) {
    case fsck_backend::exfat: return {"/usr/sbin/fsck.exfat", "-y", device};
    case fsck_backend::msdos: return {"/usr/sbin/fsck.fat", "-a", "-w", device};
    case fsck_backend::apfs: return {};
    }
    return {};
}

int fsck_wrapper_main(fsck_backend backend, int argc, char** argv)
{
    options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [-n | -y | -l] [-d] [-f] [-x] device\n", argc > 0 ? argv[0] : "fsck");
        return kFailed;
    }
    fsck_messages out(o.plist);
    const std::vector<std::string> device{o.device};
    out.send("VERIFY", "Checking file system on %1$@.", device);
    if (o.repair) {
        const auto repair = fsck_repair_command(backend, o.device);
        if (repair.empty()) {
            out.send("FAIL", "Repair of this file system is not supported.");
            return kFailed;
        }
        // A volume in use read-write would be repaired under its own driver.
        if (auto mounted = device_access::first_writable_mount(device_access::path_uses(o.device))) {
            out.send("FAIL", "The volume %1$@ is " + mounted->reason() + " and cannot be repaired.", device);
            return kFailed;
        }
        out.send("REPAIR", "Repairing file system.");
        // Some repair tools end without a flush: the repair must not stay in
        // a cache that a detached device loses.
        // fsck.fat repairs without a claim of its own: ours is held for it.
        // fsck.exfat -y takes its own.
        const auto claim = backend == fsck_backend::msdos ? device_access::tool_claim::held_for_it
                                                          : device_access::tool_claim::its_own;
        int repaired = -1;
        if (!device_access::run_claimed(o.device, claim, [&] { repaired = runTool(repair, out); })) {
            out.send("FAIL", "The volume %1$@ is in use and cannot be repaired.", device);
            return kFailed;
        }
        if (repaired < 0 || !device_access::flush_device(o.device)) {
            out.send("FAIL", "The volume %1$@ could not be repaired.", device);
            return kFailed;
        }
    }
    const int verified = runTool(fsck_verify_command(backend, o.device), out);
    if (verified != 0) {
        out.send("FAIL", o.repair ? "The volume %1$@ could not be repaired." : "The volume %1$@ was found corrupt.",
                 device);
        return kFailed;
    }
    out.send("SUCCESS", o.repair ? "The volume %1$@ was repaired successfully." : "The volume %1$@ appears to be OK.",
             device);
    return 0;
}
