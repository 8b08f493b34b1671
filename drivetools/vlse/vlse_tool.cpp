/*
 * Turns the command line of the erase tool into one erase_settings and runs the erase with it.
 * Options are read first, and their order matters where several choose a fill. After that the run
 * either goes through the mount table and clears leftover temporary folders, or builds the filler
 * and hands the targets one by one to vlse_shred. The same settings object is passed by reference
 * to each of those calls.
 */
#include "drivetools/vlse/vlse_tool.h"

#include "base/io_priority.h"
#include "drivetools/common/vltool.h"
#include "platform/volumes/mount_table.h"
#include "platform/volumes/volume_sources.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <vector>

#include <getopt.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void lower_io_priority() {
    KT::set_io_priority(KT::io_priority::throttled);
}

}  // namespace

// The prefix test takes block device sources such as "/dev/sdb1"; tmpfs has no device behind it
// and is accepted by its type. A network source such as "server:/share" fails both.
bool vlse_is_local_mount(const std::string& source, const std::string& fs_type) {
    return source.rfind("/dev/", 0) == 0 || fs_type == "tmpfs";
}

int vlse_main(int argc, char** argv) {
    vlse::erase_settings settings;
    std::optional<vlse::fill_kind> kind;
    int count = 1;
    std::optional<std::vector<std::uint8_t>> pattern;
    bool pattern_given = false;
    std::uint32_t write_size = 0;

    ::opterr = 0;  // options outside the list are skipped without a word
    ::optind = 1;
    int c;
    while ((c = ::getopt(argc, argv, "B:CLb:cfhmn:pqsu:z")) != -1) {
        switch (c) {
        case 'B': vltool_load_strings(::optarg); break;
        case 'C': settings.cleanup = true; break;
        case 'L': lower_io_priority(); break;
        case 'b': {
            errno = 0;
            // Base 0 also accepts hex and octal, so "0x1000" gives 4096. "1000" is no multiple of
            // 512 and leaves write_size as it was. The upper bound keeps the value within 32 bits
            // for the cast.
            unsigned long v = std::strtoul(::optarg, nullptr, 0);
            if (errno == 0 && v >= 512 && v % 512 == 0 && v <= UINT32_MAX / 2)
                write_size = static_cast<std::uint32_t>(v);
            break;
        }
        case 'c': settings.chunked = true; break;
        case 'f': settings.free_space = true; break;
        case 'n': {
            long v = std::strtol(::optarg, nullptr, 0);
            // No pass at all would remove the data unread but not erased.
            count = v < 1 ? 1 : v > INT_MAX ? INT_MAX : static_cast<int>(v);
            // The scheme options share `kind`, so the last one given wins: "-n 3 -z" ends with the
            // scheme of -z.
            kind = vlse::fill_kind::random_per_pass;
            break;
        }
        case 'p': settings.quiet = false; break;
        case 'q': settings.quiet = true; break;
        case 'u':
            // The first -u fixes the pattern, whatever parsing it yielded; a later one only
            // selects the kind again.
            if (!pattern_given) {
                pattern_given = true;
                pattern = vlse::parse_user_pattern(::optarg);
            }
            kind = vlse::fill_kind::user_pattern;
            break;
        case 'h':
        case 'm':
        case 's':
        // The lookup is dereferenced unchecked, so a letter added to these cases needs a scheme of
        // its own.
        case 'z': kind = vlse::scheme_for_option(static_cast<char>(c))->kind; break;
        default: break;
        }
    }

    // -c means something only with -f.
    if (settings.chunked && !settings.free_space && !settings.cleanup) settings.chunked = false;

    // Clean-up returns before the filler is built and the targets are read, so neither plays a
    // part in it.
    if (settings.cleanup) {
        std::error_code ec;
        auto table = volumes::mount_table::read(volumes::current_sources().mountinfo, ec);
        std::set<std::string> seen;
        for (const auto& m : table.records()) {
            // A mount point listed twice is handled once. The local test comes first, so a skipped
            // record does not claim its mount point in `seen`.
            if (!vlse_is_local_mount(m.source, m.fs_type) || !seen.insert(m.mount_point).second) continue;
            int r;
            // Each removed leftover calls for another run; 0 or an errno ends the loop for this
            // volume.
            do r = vlse::vlse_wipe_free_space(m.mount_point, 4096, 0, settings);
            while (r == vlse::kRemovedLeftover);
        }
        return 0;
    }

    // Without a scheme option the seven-pass fill is used.
    settings.fill = vlse::filler(kind.value_or(vlse::fill_kind::seven_pass), count, pattern);

    std::vector<std::string> targets(argv + ::optind, argv + argc);
    if (targets.empty()) {
        vltool_message("No input files specified.");
        vltool_fatal(EINVAL, "%s", vltool_message_buffer);
    }
    if (settings.free_space) vltool_install_stop_handlers();
    settings.path_lines = targets.size() > 1;

    int result = 0;
    for (const auto& target : targets) result = vlse::vlse_shred(target, settings, write_size);
    if (result != 0) {
        vltool_error(result, "%s", vltool_message("Shred failed."));
        return result;
    }
    return 0;
}
