/*
 * Translates a newfs-style command line into the argument vector of a Linux formatter, then runs
 * that formatter on the device. newfs_wrapper_main takes the vector from newfs_command, stops on a
 * bad command line or a device in use, and runs the tool under a claim with its output copied to
 * stdout. The device is the last element of the vector, and the use check, the claim, the flush
 * and the error messages all read it from there.
 */
#include "systools/newfs_wrappers/newfs_wrapper.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/process.h"
#include "drivetools/common/device_access.h"

// An empty vector is the one sign of failure, since a successful result holds at least the
// program, "--" and the device. The parsing state of getopt is global to the process, so two
// threads must not be in here together.
std::vector<std::string> newfs_command(newfs_backend backend, int argc, char** argv)
{
    std::string name;
    std::string fat;
    int c;
    ::opterr = 0;
    ::optind = 1;
    // An option missing from the backend's string makes getopt return '?', which the default case
    // turns into a refusal: -F passes for msdos but not for exfat.
    const char* optstring = backend == newfs_backend::msdos ? "F:v:" : backend == newfs_backend::apfs ? "iev:" : "v:";
    // optind was reset above because getopt keeps its position between calls; without that, a
    // second call in the same process would start where the first one stopped.
    while ((c = ::getopt(argc, argv, optstring)) != -1) {
        switch (c) {
        case 'v': name = ::optarg; break;
        case 'F': fat = ::optarg; break;
        case 'i':
        case 'e': break;
        default: return {};
        }
    }
    // Exactly one non-empty operand must remain. For "newfs_apfs -v x", argc is 3 and optind ends
    // at 3, so 3 + 1 != 3 refuses it. The count is tested first, so argv[optind] is read only when
    // it exists.
    if (::optind + 1 != argc || argv[::optind][0] == '\0') return {};
    const std::string device = argv[::optind];
    std::vector<std::string> out;
    switch (backend) {
    case newfs_backend::msdos:
        // An empty -F value counts as no -F at all, and the tool then gets no -F.
        if (!fat.empty() && fat != "12" && fat != "16" && fat != "32") return {};
        out = {"/usr/sbin/mkfs.fat"};
        if (!fat.empty()) out.insert(out.end(), {"-F", fat});
        if (!name.empty()) out.insert(out.end(), {"-n", name});
        break;
    case newfs_backend::exfat:
        out = {"/usr/sbin/mkfs.exfat"};
        if (!name.empty()) out.insert(out.end(), {"-L", name});
        break;
    case newfs_backend::apfs:
        out = {"/usr/sbin/mkapfs"};
        if (!name.empty()) out.insert(out.end(), {"-L", name});
        break;
    }
    // Whatever the name holds, the device comes after the end of the options.
    out.push_back("--");
    out.push_back(device);
    return out;
}

int newfs_wrapper_main(newfs_backend backend, int argc, char** argv)
{
    const auto command = newfs_command(backend, argc, argv);
    if (command.empty()) {
        std::fprintf(stderr, "usage: %s [options] [-v name] device\n", argc > 0 ? argv[0] : "newfs");
        return 64;
    }
    const auto uses = device_access::path_uses(command.back());
    if (!uses.empty()) {
        std::fprintf(stderr, "%s: %s\n", command.back().c_str(), uses.front().reason().c_str());
        return 16;
    }
    KT::launch_options launch;
    launch.environment = KT::minimal_environment();
    // Assigned inside the lambda, by reference; the tool's exit status stays separate from
    // run_claimed's own result.
    int status = -1;
    // mkfs.fat and mkfs.exfat claim the device themselves; mkapfs does not,
    // so the claim is held for it while it writes.
    const auto claim = backend == newfs_backend::apfs ? device_access::tool_claim::held_for_it
                                                      : device_access::tool_claim::its_own;
    const bool ran = device_access::run_claimed(command.back(), claim, [&] {
        status = KT::launch_and_read(
            command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
            [](const char* data, long length) {
                if (data) std::fwrite(data, 1, static_cast<std::size_t>(length), stdout);
                return true;
            },
            launch);
    });
    if (!ran) {
        // errno still has to be the one run_claimed left, so no call that may change it can go
        // between the two.
        std::fprintf(stderr, "%s: %s\n", command.back().c_str(), std::strerror(errno));
        return 16;
    }
    // mkapfs ends without a flush: a new file system must not stay in a
    // cache that a detached device loses.
    if (status == 0 && !device_access::flush_device(command.back())) return 74;
    // A failed format skips the flush and hands on the tool's own status.
    return status;
}
