/*
 * Turns the command line into one run of the copy engine and supplies the callback that reports
 * its progress and ends the process. vlfsclone_main reads the words into a command_line and the
 * process-wide BackupOptions, opens the trace log, settles the cache folder and builds the run,
 * which run_object owns until the end. tool_progress receives the reports and hands end_of_run on
 * as the way to finish, which destroys the run and exits. Unless it is a dry run, store
 * notifications are passed on to the library's centre, where observers prepare a system target and
 * make it bootable; these consult copy_failed, which tool_progress sets, and the stop flag.
 */
#include "clone/vlfsclone_main.h"

#include "appframework/build_info.h"
#include "appframework/notification_center.h"
#include "backupconfig/backup_set.h"
#include "backupconfig/store.h"
#include "base/exception.h"
#include "base/filesystem.h"
#include "base/volume_uuid_path.h"
#include "clone/backup/run/backup_run.h"
#include "clone/backup/sync_records.h"
#include "clone/backup/trace_record.h"
#include "clone/options/option_parser.h"
#include "clone/output/output_entry.h"
#include "clone/output/progress.h"
#include "clone/setup/system_recovery_creator.h"
#include "clone/setup/system_setup.h"
#include "clone/tool/tool_process.h"
#include "platform/foundation/notification_center.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace vlfsclone {

namespace {

namespace kfs = kestrune::filesystem::v1;
using KT::sink::entry;

// A value ties a row of `usage` to its case in read_command_line. LOG_FILE and VOLUME_ID also
// serve as places in the parser's table, so a new option needs a value of its own.
enum option_index : unsigned {
    CONFIG_FILE = 255,
    DIFF = 256,
    MAKE_SYS_RECOVERY = 258,
    EXCLUDE = 259,
    EXCLUDE_FROM = 260,
    NO_PREFLIGHT = 261,
    DELETE = 262,
    NO_DELETE = 263,
    DRY_RUN = 264,
    SILENT_MDCHANGE = 265,
    HARD_ERROR_STOP = 266,
    NO_SAFE_COPY = 267,
    VERBOSE = 268,
    VERSION = 269,
    LOG_FILE = 270,
    FULL_SCAN = 271,
    NO_FULL_SCAN = 272,
    SET = 273,
    VOLUME_ID = 274,
    HELP = 275,
    UNKNOWN = 99999,
};

// The check function in a row decides whether the option takes an argument: checkRequired rows can
// rely on `arg` in the switch, checkNone rows take none. The row of nulls ends the table and has
// to stay last.
const option::OptionDescriptor usage[] = {
    {CONFIG_FILE, 0, "C", "config-file", option::checkRequired,
     "  -C, --config-file=FILE \tRun the sets of a set file (may be given again)."},
    {SET, 0, "S", "set", option::checkRequired, "  -S, --set=ID \tRun only the set of this id (may be given again)."},
    {DIFF, 0, "", "diff", option::checkNone, "  --diff \tList the differences as DIFF lines; change nothing."},
    {EXCLUDE, 0, "", "exclude", option::checkRequired,
     "  --exclude=PATTERN \tLeave out the items whose path the regular expression matches."},
    {EXCLUDE_FROM, 0, "", "exclude-from", option::checkRequired,
     "  --exclude-from=FILE \tRead such patterns from FILE, one a line."},
    {MAKE_SYS_RECOVERY, 0, "", "make-sys-recovery", option::checkRequired,
     "  --make-sys-recovery=APP \tMake the target a recovery system that starts APP."},
    {DELETE, 0, "", "delete", option::checkNone, "  --delete \tRemove target items whose source is gone."},
    {NO_DELETE, 0, "", "no-delete", option::checkNone, "  --no-delete \tKeep them (the default)."},
    {DRY_RUN, 0, "", "dry-run", option::checkNone, "  --dry-run \tReport what a run would do; change nothing."},
    {NO_PREFLIGHT, 0, "", "no-preflight", option::checkNone, "  --no-preflight \tAccepted; changes nothing."},
    {SILENT_MDCHANGE, 0, "", "silent-mdchange", option::checkNone,
     "  --silent-mdchange \tDo not report items whose attributes alone were brought up to date."},
    {NO_SAFE_COPY, 0, "", "no-safe-copy", option::checkNone,
     "  --no-safe-copy \tWrite a new item in its place at once, not complete first under no name; take no snapshot."},
    {HARD_ERROR_STOP, 0, "", "hard-error-stop", option::checkNone,
     "  --hard-error-stop \tStop at the first item that cannot be copied."},
    {VERBOSE, 0, "", "verbose", option::checkNone, "  --verbose \tMore INFO lines (may be given again)."},
    {VERSION, 0, "", "version", option::checkNone, "  --version \tPrint the version and end."},
    {LOG_FILE, 0, "", "log-file", option::checkRequired, "  --log-file=FILE \tLog file. This will be overwritten."},
    {FULL_SCAN, 0, "", "full-scan", option::checkNone, "  --full-scan \tLook at every item, not only those changed since the last run."},
    {NO_FULL_SCAN, 0, "", "no-full-scan", option::checkNone,
     "  --no-full-scan \tFail rather than look at every item when the changes are not known."},
    {VOLUME_ID, 0, "", "volume-id", option::checkNone, "  --volume-id PATH... \tPrint the volume path that stands for each PATH."},
    {HELP, 0, "h", "help", option::checkNone, "  -h, --help \tPrint this text and end."},
    {UNKNOWN, 0, "", "", option::checkUnrecognized, ""},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

constexpr char usage_head[] =
    "Usage: vlfsclone [options] SOURCE TARGET\n"
    "       vlfsclone -C SETFILE [-S ID]... [options]\n"
    "       vlfsclone --make-sys-recovery=APP [SOURCE] TARGET\n"
    "       vlfsclone --volume-id PATH...\n"
    "Copies SOURCE into TARGET and keeps it up to date, reporting each item on a line of its own.\n"
    "Exit status: 0 done, 23 done with items that could not be copied, 20 stopped by a signal,\n"
    "11 stopped or failed otherwise, 22 a command line that starts no run.\n\n"
    "Options:\n";

// Cuts blanks, tabs and line ends from both ends and keeps inner ones: in "  a b \n" the first
// kept place is 2 and the last is 4, so 4 - 2 + 1 = 3 characters, "a b", remain.
std::string trimmed(const std::string& text)
{
    constexpr const char* space = " \t\n\r";
    const auto first = text.find_first_not_of(space);
    // Text of blanks alone has no first place; without this exit substr would throw on npos.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

void print_version()
{
    std::cout << KTAppBuildNumber() << "." << KTAppSourceRevision() << "\nFeatures:" << " 'cache: " << "platform"
              << "'" << "\n";
    std::cout.flush();
}

// The trace log on a descriptor the tool opened itself (never through a
// link, never another user's file).
class descriptor_sink final : public KT::trace::sink {
public:
    // Takes over the descriptor, which must be open: is_open answers true without looking, and the
    // destructor closes it.
    explicit descriptor_sink(int fd) : fd_(fd) {}
    ~descriptor_sink() override { ::close(fd_); }
    bool is_open() const override { return true; }
    void sync() override { ::fdatasync(fd_); }
    // Writes the whole block or answers false; after a false answer the front part may already be
    // in the file. A length of 0 writes nothing and succeeds.
    bool write(const void* data, std::size_t length) override
    {
        const char* at = static_cast<const char*>(data);
        while (length > 0) {
            // write may take less than asked: if 6 of 10 bytes go out, `at` moves on by 6 and the
            // loop tries the remaining 4. An interrupted call is simply repeated.
            const ssize_t n = ::write(fd_, at, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            at += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

void open_trace_log(const std::string& path)
{
    int error = 0;
    const int fd = open_log_file(path, error);
    if (fd < 0)
        return;  // the records go nowhere; the run is not affected
    // The sink goes into the logger, so the descriptor stays open as long as the logger lives; the
    // global logger set next keeps it beyond this function. The size given is 2 MiB (2 << 20).
    auto log = std::make_shared<KT::trace::logger>(std::make_unique<descriptor_sink>(fd), nullptr,
                                                   std::size_t{2} << 20, 5);
    KT::trace::set_global_logger(log);
    log->set_level_threshold(7);
    KT::trace::declare_subsystem(65400, "copy");
    KT::trace::declare_event(65400, 1, "XI");
    KT::trace::declare_event(65400, 2, "II");
    KT::trace::declare_event(65400, 3, "FI");
    KT::trace::declare_subsystem(65401, "set");
    KT::trace::declare_subsystem(65402, "store");
    KT::trace::declare_subsystem(65403, "fstore");
    KT::trace::declare_subsystem(65404, "recover");
    KT::trace::declare_subsystem(65405, "cfg");
    KT::trace::declare_subsystem(65406, "kvs");
    KT::trace::declare_subsystem(65407, "iter");
    KT::trace::declare_subsystem(65408, "citer");
}

void print_volume_ids(const std::vector<std::string>& paths)
{
    for (const auto& p : paths) {
        std::error_code ec;
        const auto uuid = kfs::make_uuid_path(kfs::path(kestrune::u8string(p)), ec);
        std::cout << p << ": " << uuid.str() << "\n";
    }
    std::cout.flush();
}

// The folder in which sets keep their state between runs: made 0700 and
// used only while it is a folder of the tool's own user that nobody else
// may write to, so that no other user can prepare or read the state.
void prepare_cache_root()
{
    auto& options = KT::BackupOptions::global();
    std::error_code ec;
    const kfs::path caches = kfs::special_directory_path(kfs::search_domain::user, kfs::search_directory::caches,
                                                         true, ec);
    // Without a caches folder the path is left empty and the run goes on; the reason goes to the
    // trace log only.
    if (caches.empty()) {
        KT::backup::trace_record(KT::backup::general_channel, 1, "cache_directory_path failed: %d", ec.value());
        options.cachePath = {};
        return;
    }
    const std::string root = std::string(caches.c_str()) + "/com_kestrune_cmnbackup";
    int error = 0;
    // A folder left by an earlier run is the normal case, so EEXIST is no failure; whether what
    // stands there may be used is decided by the checks below.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        error = errno;
    struct stat st {};
    // lstat and not stat: a symbolic link at this name is judged as a link, fails S_ISDIR and is
    // refused instead of being followed.
    if (error == 0 && ::lstat(root.c_str(), &st) != 0)
        error = errno;
    // 022 is the write bit of group and others: mode 0755 passes (0755 & 022 is 0), 0775 is
    // refused (020 is left). The owner is compared with the effective user, the one as whom mkdir
    // makes the folder.
    if (error == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0))
        error = EPERM;
    // A refused folder does not stop the tool. The empty path gives up the incremental detection,
    // and the user gets a warning line besides the trace record.
    if (error != 0) {
        options.cachePath = {};
        KT::backup::trace_record(KT::backup::general_channel, 1, "Failed to create cache root: %d", error);
        entry::warn(KT::sink::standard_output(), error)
            << "Failed to create cache root; incremental change detection is disabled.\n";
        return;
    }
    options.cachePath = kestrune::u8string(root);
}

// --- the set-up of a copied system ------------------------------------------------

using root_payload = std::tuple<KT::FS::Item, kestrune::u8string>;

// The store engine frames each root with its notifications on the
// platform centre; the set-up observers listen on the library's centre
// with the source's root item and the target's root path.
void bridge_store_notifications()
{
    // Once per process: a second set of observers would post each notification twice, and the
    // set-up would run twice for one root.
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* name :
             {KT::backup::BackupStoreWillBeginNotification, KT::backup::BackupStoreWillCompleteNotification}) {
            ns::NotificationCenter::defaultCenter().addObserver(name, nullptr, nullptr, [](const ns::Notification& n) {
                const std::string root = n.userInfo().get("root").stringValue();
                const std::string store = n.userInfo().get("store").stringValue();
                // The payload must be exactly a root_payload, since the observers take it out with
                // any_cast, which throws on any other type. The name is passed on unchanged, so
                // begin and complete stay apart.
                KT::NotificationCenter::instance().post(
                    n.name(), std::any(root_payload(KT::FS::Item::make(root), kestrune::u8string(store))));
            });
        }
    });
}

// Whether the run so far went through: no stop and no failure that ended
// the copy early.
std::atomic<bool>& copy_failed()
{
    // Starts false; tool_progress sets it to true and nothing here sets it back, so one early end
    // keeps the final set-up from running for the rest of the process.
    static std::atomic<bool> failed{false};
    return failed;
}

bool target_exists(const std::string& target)
{
    // stat follows links, so a link to an existing folder counts as existing and a dangling one
    // does not.
    struct stat st {};
    return ::stat(target.c_str(), &st) == 0;
}

// A clone whose source is a Linux root: the target is prepared before the
// copy and made bootable after it, only when the copy went through.
void register_system_setup_observers()
{
    // The observers are registered once, and the static handles returned by observe are kept until
    // the process ends.
    static std::once_flag once;
    std::call_once(once, [] {
        static auto pre = KT::NotificationCenter::instance().observe(
            KT::backup::BackupStoreWillBeginNotification, [](const std::any& value) {
                const auto& [source, target] = std::any_cast<const root_payload&>(value);
                // Both conditions are needed: an ordinary folder as source gets no system set-up,
                // and a target that does not exist yet is left alone.
                if (KT::is_system_volume(kestrune::u8string(source.path().string())) && target_exists(target.str()))
                    KT::system_pre_setup(target);
            });
        static auto post = KT::NotificationCenter::instance().observe(
            KT::backup::BackupStoreWillCompleteNotification, [](const std::any& value) {
                const auto& [source, target] = std::any_cast<const root_payload&>(value);
                // Asked when the store completes, not at registration, so failures and signals
                // that came during the copy count. A half-copied system is thus not made bootable.
                if (copy_failed().load() || stop_flag().load() != 0)
                    return;
                const kestrune::u8string from(source.path().string());
                if (KT::is_system_volume(from) && target_exists(target.str()))
                    KT::system_post_setup(from, target);
            });
    });
}

// --- the run ------------------------------------------------------------------------

std::unique_ptr<KT::Backup>& run_object()
{
    // The single owner of the run. It is a function-local static, so tool_progress and end_of_run
    // can reach the run that vlfsclone_main stored without it being passed along.
    static std::unique_ptr<KT::Backup> run;
    return run;
}

// Chooses the kind of run from the parsed line; the global options must be filled in before. It
// may throw, which vlfsclone_main turns into an ERROR line.
std::unique_ptr<KT::Backup> build_run(command_line& line)
{
    auto& options = KT::BackupOptions::global();
    if (!line.recovery_app.empty()) {
        // Set after the command line was read, so they win over it: --no-delete together with
        // --make-sys-recovery still runs with twoWaySync on.
        options.twoWaySync = true;
        options.fullScan = true;
        auto run = std::make_unique<KT::OSXSystemRecoveryCreator>(line.recovery_app, line.positional, line.exclusions);
        // The set-up observers listen on the tool's own centre: the store
        // engine's notices must reach it, or the copy never becomes a
        // recovery system.
        if (!options.dryRun) bridge_store_notifications();
        KT::backup::trace_record(KT::backup::general_channel, 7, "System recovery created");
        return run;
    }
    KT::BackupArgs args;
    // With fewer than two words source and target stay unset, and the sets from the set files are
    // left to define the work. Words after the second are not used here.
    if (line.positional.size() >= 2) {
        args.source = line.positional[0].c_str();
        args.target = line.positional[1].c_str();
    }
    args.diff = line.diff;
    args.configs = line.configs;
    args.setIDs = line.set_ids;
    // A dry run registers no observers, so neither the preparation nor the final set-up can touch
    // the target.
    if (!options.dryRun) {
        bridge_store_notifications();
        register_system_setup_observers();
    }
    return std::make_unique<KT::Backup>(args, line.exclusions);
}

// The status is worked out while the run object still exists; the object is destroyed inside
// vlfsclone_print_exit, so lines it writes on its way out come before the warning count. Control
// does not come back to the caller.
[[noreturn]] void end_of_run(bool stopped)
{
    KT::backup::trace_record(KT::backup::general_channel, 7, "Exit: %d", 0);
    const int status = end_status(stopped);
    vlfsclone_print_exit([] { run_object().reset(); }, status);
}

}  // namespace

// Called for each report of the run. `error` may be null, for a report without a failure. The
// notes on copy_failed and the creator are made before vlfsclone_progress, because that call may
// end the process through the callback it is given.
bool tool_progress(KT::FS::Item item, std::shared_ptr<KT::Error> error, double percentage)
{
    if (KT::report_ends_copy_early(item, error))
        copy_failed() = true;
    // For an ordinary copy, or when no run is stored, the cast gives null and the report is not
    // noted.
    if (auto* creator = dynamic_cast<KT::OSXSystemRecoveryCreator*>(run_object().get()))
        creator->note(item, error);
    // `stopped` is copied into the callback, so end_of_run learns whether this very report was the
    // stop, and end_status can choose the exit status by it.
    const bool stopped = error && error->code == KT::backup::stopped_code;
    return vlfsclone_progress(item, error, percentage, [stopped] { end_of_run(stopped); });
}

// Reads one pattern a line; blank lines and lines starting with "#" after trimming are passed
// over. A file that cannot be opened or does not meet the conditions gives an empty list and no
// message.
std::vector<kestrune::u8string> exclusion_file_patterns(const std::string& path)
{
    std::vector<kestrune::u8string> patterns;
    // O_NONBLOCK keeps a pipe without a writer from blocking the open; S_ISREG then rejects it. A
    // link at the name itself makes the open fail.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return patterns;
    struct stat st {};
    // Checked on the open descriptor, so the file judged is the file read. With effective root it
    // must belong to root or the real user and not be writable by others: mode 0644 passes, 0646
    // does not. Without root the kernel's own access check is enough.
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        (::geteuid() != 0 || ((st.st_uid == 0 || st.st_uid == ::getuid()) && (st.st_mode & 002) == 0));
    std::string text;
    if (usable) {
        char buffer[8192];
        ssize_t n;
        // An interrupted read is tried again. End of file or another error ends the loop, and the
        // text gathered so far is used.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find_first_of("\r\n", at);
        const std::string raw = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Steps over the line end, counting "\r\n" as one: in "a\r\nb" the end is at 1 and the
        // next line starts at 3. A lone "\r" or "\n" moves on by 1, and a last line without an end
        // finishes the loop.
        at = end == std::string::npos ? text.size() : end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
        try {
            const std::string line = trimmed(raw);
            if (line.empty() || line.front() == '#')
                continue;
            patterns.emplace_back(line);
        } catch (const std::exception&) {
            // A line that is not UTF-8 is dropped; the rest is still read.
        }
    }
    return patterns;
}

// Fills `line` and the global options. False means that no run is to be started: too few words, a
// parse error, or --version or --help, which are answered here and flagged in `line`. Options
// standing before those two have already been applied.
bool read_command_line(int argc, char** argv, command_line& line)
{
    if (argc < 2)
        return false;
    const int count = argc - 1;
    char** words = argv + 1;
    // A first pass counts what the parser will need, so that both vectors have their full size
    // before the parser gets bare pointers to them.
    option::Stats stats(usage, count, words);
    std::vector<option::ParsedOption> table(stats.tableSize);
    std::vector<option::ParsedOption> buffer(stats.bufferCount);
    option::Parser parse(usage, count, words, table.data(), buffer.data());
    if (parse.error())
        return false;
    auto& options = KT::BackupOptions::global();
    // `buffer` holds the options in the order they were given, so the last of a contradicting pair
    // wins: "--delete --no-delete" ends with twoWaySync false.
    for (int i = 0; i < parse.optionsCount(); ++i) {
        const option::ParsedOption& o = buffer[static_cast<std::size_t>(i)];
        switch (o.index()) {
        case CONFIG_FILE: line.configs.push_back(o.arg); break;
        case SET: line.set_ids.push_back(o.arg); break;
        case DIFF: line.diff = true; break;
        case EXCLUDE:
            try {
                // A pattern that throws on conversion is reported and left out; the options after
                // it are still read. Blank patterns are dropped, as in a pattern file.
                const std::string pattern = trimmed(kestrune::u8string(std::string(o.arg)).str());
                if (!pattern.empty())
                    line.exclusions.emplace_back(pattern);
            } catch (const std::exception& e) {
                KT::print_exception(e, 544);
            }
            break;
        case EXCLUDE_FROM:
            try {
                for (auto& p : exclusion_file_patterns(o.arg))
                    line.exclusions.push_back(std::move(p));
            } catch (const std::exception& e) {
                KT::print_exception(e, 597);
            } catch (...) {
                std::cout << "Unknown exception @ 597" << std::endl;
            }
            break;
        case MAKE_SYS_RECOVERY: line.recovery_app = o.arg; break;
        case DELETE: options.twoWaySync = true; break;
        case NO_DELETE: options.twoWaySync = false; break;
        case DRY_RUN: options.dryRun = true; break;
        case NO_PREFLIGHT: options.noPreflight = true; break;
        case SILENT_MDCHANGE: options.silentMetadataChange = true; break;
        case NO_SAFE_COPY: options.safeCopy = false; break;
        case HARD_ERROR_STOP: options.hardErrorStop = true; break;
        case VERBOSE: ++options.verbosity; break;
        case VERSION:
            print_version();
            line.version = true;
            return false;
        case HELP:
            std::cout << usage_head;
            option::printUsage(std::cout, usage);
            std::cout.flush();
            line.help = true;
            return false;
        case FULL_SCAN: options.fullScan = true; break;
        case NO_FULL_SCAN: options.noFullScan = true; break;
        default: break;
        }
    }
    // --log-file and --volume-id fall to the default case of the switch and are picked up from the
    // table here. This is reached only when neither --version nor --help ended the loop.
    if (table[LOG_FILE]) {
        line.have_log_file = true;
        line.log_file = table[LOG_FILE].arg;
    }
    // --volume-id takes no argument itself, so its paths arrive as the words left over and share
    // `positional` with source and target.
    line.volume_id = static_cast<bool>(table[VOLUME_ID]);
    for (int i = 0; i < parse.nonOptionsCount(); ++i)
        line.positional.emplace_back(parse.nonOption(i));
    return true;
}

}  // namespace vlfsclone

// Returns the run ready to start, or null when there is none. The pointer is borrowed: run_object
// keeps the ownership and end_of_run destroys the run, so the caller must not delete it.
KT::Backup* vlfsclone_main(int argc, char** argv, int* status)
{
    using namespace vlfsclone;
    command_line line;
    // Set in advance for the early returns below; help alone changes it to 0. It is not changed
    // when a run is built, so the caller has to go by the pointer. `status` may be null.
    if (status)
        *status = bad_arguments;
    if (!read_command_line(argc, argv, line)) {
        if (line.help && status)
            *status = 0;
        return nullptr;
    }
    // Opened before the cache folder is prepared and the run is built, so that their trace records
    // can reach the log.
    if (line.have_log_file)
        open_trace_log(line.log_file);
    // Answered before the cache folder is touched: printing volume paths needs neither that folder
    // nor a run.
    if (line.volume_id) {
        print_volume_ids(line.positional);
        return nullptr;
    }
    // Comes before build_run, so the run is constructed with cachePath already settled, either to
    // the checked folder or to empty.
    prepare_cache_root();
    try {
        run_object() = build_run(line);
    } catch (const std::exception& e) {
        // Leaves no run behind, so run_object is empty whenever null is returned from here.
        run_object().reset();
        entry::error(KT::sink::standard_output(), bad_arguments) << e.what() << "\n";
        return nullptr;
    }
    return run_object().get();
}
