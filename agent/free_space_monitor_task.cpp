/*
 * Checks in the background whether a mounted volume has less room than it should keep, and posts a
 * warning on the main queue if so. A run goes from start() to check(), which takes its figures
 * from measure() and hands a shortage to warn(); the main queue block then ends the command. The
 * boot volume's minimum depends on memory, swap and the hibernation file, other volumes' on their
 * capacity. The power configuration is shared by all tasks: a queue of its own reads it, a mutex
 * guards it, and measure() uses the last stored copy. The environment is shared in the same way
 * and supplies replaceable sources for these readings.
 */
#include "agent/free_space_monitor_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "appframework/power.h"
#include "appframework/system_information.h"
#include "base/async_queue.h"
#include "base/byte_values.h"
#include "base/system_idle.h"
#include "daemon/server/speed_test.h"
#include "media/media.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/volumes/mount_table.h"
#include "tasks/helper_proxy.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"
#include "uikit/support/media_description.h"

namespace {

constexpr std::uint64_t kFreeSpaceGiB = 1073741824;
// The erase tool's program, as velmorad runs it.
constexpr char kEraseToolProgram[] = "vlse";

std::mutex& environmentMutex()
{
    static std::mutex mutex;
    return mutex;
}
VLFreeSpaceMonitorTask::Environment& storedEnvironment()
{
    static VLFreeSpaceMonitorTask::Environment environment;
    return environment;
}

std::mutex& configMutex()
{
    static std::mutex mutex;
    return mutex;
}
ns::Dict& storedConfig()
{
    static ns::Dict config;
    return config;
}

// The serial queue the power configuration is read on.
KT::async::queue& configQueue()
{
    static KT::async::queue queue("com.kestrunelabs.vigilor.powerConfig", true, KT::async::priority_low);
    return queue;
}

// Returns at once; the files are read later on the queue, so powerConfig() can still give the
// earlier configuration after this call.
void refreshPowerConfig()
{
    std::packaged_task<void()> job([] {
        VLFreeSpaceMonitorTask::setPowerConfig(
            VLFreeSpaceMonitorTask::readPowerConfig(VLFreeSpaceMonitorTask::environment().procRoot));
    });
    configQueue().async(std::move(job));
}

// Reads the power configuration once, and again at each change of the
// power source.
void setUpPowerConfig()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The observer is added before the first read, so a power change during that read still
        // queues another one.
        ns::NotificationCenter::defaultCenter().addObserver(KTPowerSourceDidChangeNotification, nullptr, nullptr,
                                                            [](const ns::Notification&) { refreshPowerConfig(); });
        refreshPowerConfig();
    });
}

void traceSpeed(int level, const std::string& text)
{
    // The text goes through "%s" because a percent sign in it, from a mount point for example,
    // would otherwise be taken as a format.
    if (auto log = KT::trace::global_logger())
        log->write(VL::trace_subsystems::speed, 0, static_cast<std::uint8_t>(level), "%s", text.c_str());
}

std::string freeSpaceByteText(std::uint64_t bytes) { return KTNumberByteValue::humanReadableStringFromByteCount(bytes).str(); }

std::optional<std::string> readProcFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // Copies the stream to its end instead of asking for a size, since files in /proc report a
    // size of 0.
    out << in.rdbuf();
    return out.str();
}

// The device number a resume= value names: "MAJ:MIN", a device node, or a
// UUID=, PARTUUID= or LABEL= name of /dev/disk.
std::optional<dev_t> resumeDevice(const std::string& value)
{
    unsigned major = 0, minor = 0;
    char tail = 0;
    // The trailing %c catches text after the numbers: "8:3" gives two matches and is accepted,
    // "8:3x" gives three and is not.
    if (std::sscanf(value.c_str(), "%u:%u%c", &major, &minor, &tail) == 2) return makedev(major, minor);
    std::string node = value;
    static const std::pair<const char*, const char*> names[] = {
        {"UUID=", "/dev/disk/by-uuid/"}, {"PARTUUID=", "/dev/disk/by-partuuid/"}, {"LABEL=", "/dev/disk/by-label/"}};
    // UUID=ab becomes /dev/disk/by-uuid/ab. The prefix must stand at the very start, so PARTUUID=
    // is not mistaken for UUID=.
    for (const auto& [prefix, folder] : names)
        if (value.rfind(prefix, 0) == 0) node = folder + value.substr(std::strlen(prefix));
    // stat follows the /dev/disk link to the node, whose st_rdev is the number of the device
    // itself; st_dev would be that of the file system holding the node.
    struct stat st {};
    if (node.empty() || node[0] != '/' || ::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return st.st_rdev;
}

} // namespace

// Registered during static initialisation. The factory gives a null task for media that
// taskWithMedia turns down.
static const VLTaskClassRegistration freeSpaceEntry({"VLFreeSpaceMonitorTask", "Free Space Monitor", "",
                                                     [](const std::shared_ptr<KTMedia>& media) {
                                                         return std::shared_ptr<VLTask>(
                                                             VLFreeSpaceMonitorTask::taskWithMedia(media));
                                                     },
                                                     true});

void VLFreeSpaceMonitorTask::setEnvironment(Environment environment)
{
    std::lock_guard lock(environmentMutex());
    storedEnvironment() = std::move(environment);
}

VLFreeSpaceMonitorTask::Environment VLFreeSpaceMonitorTask::environment()
{
    std::lock_guard lock(environmentMutex());
    // Defaults are filled into a copy, so the stored environment keeps its gaps and the caller can
    // run the functions after the lock is released.
    Environment environment = storedEnvironment();
    if (!environment.system) environment.system = KTSystemInformation::systemInformation();
    if (environment.procRoot.empty()) environment.procRoot = "/proc";
    if (!environment.eraseRunning)
        environment.eraseRunning = [] {
            // Without a helper proxy the answer is false, and a free space warning is then not
            // held back.
            auto proxy = VLHelperProxy::shared();
            return proxy && proxy->isProcessRunning(kEraseToolProgram);
        };
    if (!environment.userIdle)
        environment.userIdle = [](double seconds) { return KTSystemIdle::hasSystemBeenIdleFor(seconds); };
    return environment;
}

std::shared_ptr<VLFreeSpaceMonitorTask> VLFreeSpaceMonitorTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    // Null tells the caller that this medium gets no monitor: it is missing, read-only, without a
    // file system, or a disk image.
    if (!media || !media->isWritable() || !media->hasFileSystem() || media->isDiskImage()) return nullptr;
    return VLTask::create<VLFreeSpaceMonitorTask>(std::move(media));
}

std::string VLFreeSpaceMonitorTask::taskName() { return VLLocalized("Free Space Monitor"); }

void VLFreeSpaceMonitorTask::commonInit()
{
    VLScheduledTask::commonInit();
    setFlags(vltask::kLowImpact);
    // Starts the shared read with the first task made. Until that read is done, powerConfig()
    // returns an empty dictionary.
    setUpPowerConfig();
}

bool VLFreeSpaceMonitorTask::canRun() const
{
    // checking_ stays set from start() until the main queue block of check(), so a second run
    // cannot begin in between.
    if (checking_ || !media()) return false;
    if (!media()->isMounted() || !media()->isWritable() || media()->isFilesystemPrivate()) return false;
    return VLScheduledTask::canRun();
}

bool VLFreeSpaceMonitorTask::start()
{
    checking_ = true;
    setCid(1);
    // The queued job holds no strong reference: a task released before its turn is not kept alive,
    // and the job then does nothing.
    std::weak_ptr<VLTask> weak = shared_from_this();
    std::packaged_task<void()> job([weak] {
        if (auto task = std::static_pointer_cast<VLFreeSpaceMonitorTask>(weak.lock())) task->check();
    });
    KT::async::standard_queues()[KT::async::background_queue_index].async(std::move(job));
    // True means that the check was queued; its end is reported later through endAsyncCommand().
    return true;
}

bool VLFreeSpaceMonitorTask::isUserIdle() const
{
    const double period = VLOperationDefaults()->doubleForKey("monitorSystemIdlePeriod", 309);
    // The setting is a number of seconds, 309 when it is not set.
    return environment().userIdle(period);
}

std::string VLFreeSpaceMonitorTask::freeSpaceWarning(std::uint64_t available, std::uint64_t minFree) const
{
    const std::string name = media() ? media()->displayName() : std::string();
    // warningLevel() uses the same test, so the text and the level agree on what is critical.
    if (isCritical(available, minFree))
        return VLFormat(VLLocalized("System stability is at risk; %@ is critically low on free space. Please remove "
                                    "unneeded files to reclaim free space as soon as possible. Velmora's Find "
                                    "utilities can help with this process. (%@ currently available, %@ is "
                                    "recommended for optimal system operation.)"),
                        {name, freeSpaceByteText(available), freeSpaceByteText(minFree)});
    return VLFormat(VLLocalized("%@ is low on free space. Consider removing unneeded files to reclaim free space. "
                                "Velmora's Find utilities can help with this process. (%@ currently available, %@ "
                                "is recommended for optimal system operation.)"),
                    {name, freeSpaceByteText(available), freeSpaceByteText(minFree)});
}

std::string VLFreeSpaceMonitorTask::secondaryFreeSpaceWarningMessage() const
{
    const std::string name = media() ? media()->displayName() : std::string();
    if (media() && media()->transportType() == 1)
        return VLFormat(VLLocalized("If Velmora is unable to free sufficient space, you can permanently move large "
                                    "files (such as movies, music, or pictures) on %@ to a large external drive."),
                        {name});
    return VLFormat(VLLocalized("If Velmora is unable to free sufficient space, you can duplicate %@ to a new larger "
                                "capacity drive."),
                    {name});
}

void VLFreeSpaceMonitorTask::mockError()
{
    static std::mt19937 random{std::random_device{}()};
    const std::uint64_t n = static_cast<std::uint64_t>(std::uniform_int_distribution<int>(1, 10)(random));
    // k is at most n - 1, so the pretended free space is at least 1 GiB. With n = 10 and k = 4 the
    // text speaks of 6 GiB available and 10 GiB recommended.
    const std::uint64_t k = static_cast<std::uint64_t>(std::uniform_int_distribution<int>(0, static_cast<int>(n) - 1)(random));
    postMessage(freeSpaceWarning((n - k) * kFreeSpaceGiB, n * kFreeSpaceGiB), 3,
                ns::Dict{{"VLTaskMessageSynthesized", "mockFreeSpace"},
                         {VLTaskMessageSystemHealthWeightKey, 0.0},
                         {"VLTaskMessageMoreInformation", secondaryFreeSpaceWarningMessage()},
                         {"force", true}});
}

std::uint64_t VLFreeSpaceMonitorTask::volumeMinimum(std::uint64_t capacity)
{
    // A thousandth of the capacity, at most 1 GiB: 500,000,000,000 bytes give 500,000,000, while
    // 2,000,000,000,000 would give 2,000,000,000 and are capped at 1,073,741,824.
    const auto share = static_cast<std::uint64_t>(std::llround(static_cast<long double>(capacity) / 1000));
    return std::min(share, kFreeSpaceGiB);
}

std::uint64_t VLFreeSpaceMonitorTask::bootVolumeMinimum(std::uint64_t memory, std::uint64_t swap,
                                                        std::optional<std::uint64_t> sleepImage)
{
    std::uint64_t expected = 0;
    // The bounds are exclusive: just under 16 GiB of memory counts double, exactly 16 GiB counts
    // once, and from 32 GiB on half is enough.
    if (memory < 16 * kFreeSpaceGiB)
        expected = 2 * memory;
    else if (memory < 32 * kFreeSpaceGiB)
        expected = memory;
    else
        expected = memory / 2;
    // Swap already in place lowers the reserve. The comparison comes first because the unsigned
    // difference would wrap around when swap is larger.
    std::uint64_t reserve = expected > swap ? expected - swap : 0;
    if (sleepImage) {
        // The room the hibernation file still needs to hold all memory.
        const long double sum = static_cast<long double>(reserve) + static_cast<long double>(memory) -
                                static_cast<long double>(*sleepImage);
        reserve = sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
    }
    // The 2 GiB come on top in each case, so the example above ends at 21 GiB, or at 16 GiB
    // without a hibernation file.
    return reserve + 2 * kFreeSpaceGiB;
}

int VLFreeSpaceMonitorTask::warningLevel(std::uint64_t available, std::uint64_t minFree, bool userIdle)
{
    // Level 10 needs both a critical shortage and a user who is not idle; other cases get 3.
    if (!isCritical(available, minFree)) return 3;
    return userIdle ? 3 : 10;
}

std::optional<std::string> VLFreeSpaceMonitorTask::hibernationFile(const std::string& procRoot,
                                                                   const std::string& volumeRoot)
{
    const auto cmdline = readProcFile(procRoot + "/cmdline");
    if (!cmdline) return std::nullopt;
    std::string resume;
    bool offset = false;
    std::istringstream words(*cmdline);
    for (std::string word; words >> word;) {
        // When resume= appears more than once the last one counts. resume_offset= does not match
        // this prefix, as its seventh character is an underscore.
        if (word.rfind("resume=", 0) == 0) resume = word.substr(7);
        if (word.rfind("resume_offset=", 0) == 0) offset = true;
    }
    if (resume.empty()) return std::nullopt;
    struct stat root {};
    if (::stat(volumeRoot.c_str(), &root) != 0) return std::nullopt;
    std::error_code ec;
    const auto swaps = volumes::read_swaps(procRoot + "/swaps", ec);
    // Accepts a regular file on the same file system as volumeRoot, so a swap file on another
    // volume does not count against this one.
    const auto onRoot = [&](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == root.st_dev;
    };
    // resume= naming the swap file itself.
    if (resume[0] == '/') {
        struct stat st {};
        // A path to a regular file is settled here, found or not. A device node such as /dev/sda2
        // is not a regular file and goes on to the code below.
        if (::stat(resume.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            for (const auto& area : swaps)
                if (area.file && area.source == resume && onRoot(resume)) return resume;
            return std::nullopt;
        }
    }
    // resume= naming a device, resume_offset= the swap file's place on it.
    if (!offset) return std::nullopt;
    const auto device = resumeDevice(resume);
    if (!device) return std::nullopt;
    for (const auto& area : swaps) {
        struct stat st {};
        // st_dev is the device of the file system that holds the swap file, which must be the one
        // resume= names.
        if (!area.file || ::stat(area.source.c_str(), &st) != 0 || st.st_dev != *device) continue;
        if (onRoot(area.source)) return area.source;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> VLFreeSpaceMonitorTask::speedTestBytes(const std::string& volumeRoot)
{
    const int root = ::open(volumeRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return std::nullopt;
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate; root stays open for the openat calls below.
    const int listing = ::dup(root);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0) ::close(listing);
        ::close(root);
        return std::nullopt;
    }
    std::uint64_t bytes = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, vl_speed_test_folder_prefix, std::strlen(vl_speed_test_folder_prefix)) != 0)
            continue;
        // The folder and the file are reached without following links.
        const int folder = ::openat(root, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        struct stat st {};
        // Counts allocated blocks, in units of 512 bytes, and not the file's length, because a
        // file not yet filled takes less room than its length says.
        if (::fstatat(folder, vl_speed_test_file_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
        ::close(folder);
    }
    ::closedir(dir);
    ::close(root);
    return bytes;
}

ns::Dict VLFreeSpaceMonitorTask::powerConfig()
{
    std::lock_guard lock(configMutex());
    return storedConfig();
}

void VLFreeSpaceMonitorTask::setPowerConfig(ns::Dict config)
{
    std::lock_guard lock(configMutex());
    storedConfig() = std::move(config);
}

ns::Dict VLFreeSpaceMonitorTask::readPowerConfig(const std::string& procRoot)
{
    const auto file = hibernationFile(procRoot, "/");
    // Without a swap file set up for resuming, hibernation counts as off, and measure() leaves the
    // file out of the minimum.
    if (!file) return ns::Dict{{"sleep", 0}, {"hibernatemode", 0}};
    return ns::Dict{{"sleep", 1}, {"hibernatemode", 1}, {"hibernatefile", *file}};
}

void VLFreeSpaceMonitorTask::waitForPowerConfig()
{
    // The queue runs its jobs in order, so the empty job finishes after the reads queued before
    // it. Called from a job on that same queue, this would wait for ever.
    std::packaged_task<void()> marker([] {});
    auto done = marker.get_future();
    configQueue().async(std::move(marker));
    done.wait();
}

bool VLFreeSpaceMonitorTask::hibernationEnabled(const ns::Dict& config)
{
    // sleep must be positive before the other keys count; after that one non-zero key among the
    // three is enough.
    if (config.get("sleep").int64Value(0) <= 0) return false;
    for (const char* key : {"hibernatemode", "standby", "autopoweroff"})
        if (config.get(key).int64Value(0) != 0) return true;
    return false;
}

std::optional<VLFreeSpaceMonitorTask::Figures> VLFreeSpaceMonitorTask::measure() const
{
    const auto item = media();
    if (!item || !item->isMounted()) return std::nullopt;
    const KTMediaSpaceInfo space = item->space();
    // A total of 0 gives no basis for a comparison, so the check ends without a warning.
    if (space.total == 0) return std::nullopt;
    Figures figures;
    figures.capacity = space.total;
    figures.used = space.used;
    figures.purgeable = space.purgeable;
    figures.available = space.free + space.purgeable;
    const std::string where = item->mountPoint();
    // Room held by speed test files is counted as available, so that a running test does not set
    // off a warning. When they cannot be read the figures stand without them.
    if (const auto speed = speedTestBytes(where))
        figures.available += *speed;
    else
        traceSpeed(1, VLFormat("Failed to get temp dir for '%@': %@", {where, std::strerror(errno)}));
    if (item->isRoot()) {
        const Environment env = environment();
        figures.sysmem = env.system->physicalMemory();
        figures.vmreserved = env.system->memoryStatistics().uint64("vm-total").value_or(0);
        const ns::Dict config = powerConfig();
        std::optional<std::uint64_t> image;
        if (hibernationEnabled(config)) {
            struct stat st {};
            const std::string file = config.get("hibernatefile").stringValue();
            // A file that is named but cannot be read counts as 0 bytes, so the minimum includes
            // room for all of memory. An empty image, by contrast, means no hibernation and adds
            // nothing.
            image = !file.empty() && ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            figures.sleepimage = *image;
        }
        figures.minFree = bootVolumeMinimum(figures.sysmem, figures.vmreserved, image);
    } else {
        figures.minFree = volumeMinimum(figures.capacity);
    }
    return figures;
}

void VLFreeSpaceMonitorTask::check()
{
    const auto figures = measure();
    std::optional<Figures> low;
    // A minimum as large as the whole volume could never be met, so no warning is given then. This
    // can happen with a small boot volume and much memory.
    if (figures && figures->available < figures->minFree && figures->minFree < figures->capacity) {
        const std::string name = media()->displayName();
        // Asked only after a shortage was found. The warning is dropped, not postponed; a later
        // check measures again.
        if (environment().eraseRunning()) {
            VLLogInfo("Ignoring free space warning for %s, as a shred is active.", name.c_str());
        } else {
            VLLog(2,
                  "Free Space Low: %s, capacity=%llu, available=%llu, used=%llu, purgeable=%llu, minFree=%llu, "
                  "sysmem=%llu, vmreserved=%llu, sleepimage=%llu",
                  name.c_str(), static_cast<unsigned long long>(figures->capacity),
                  static_cast<unsigned long long>(figures->available), static_cast<unsigned long long>(figures->used),
                  static_cast<unsigned long long>(figures->purgeable),
                  static_cast<unsigned long long>(figures->minFree), static_cast<unsigned long long>(figures->sysmem),
                  static_cast<unsigned long long>(figures->vmreserved),
                  static_cast<unsigned long long>(figures->sleepimage));
            low = figures;
        }
    }
    auto self = std::static_pointer_cast<VLFreeSpaceMonitorTask>(shared_from_this());
    // self keeps the task alive until the block has run. The command is ended even without a
    // shortage, as checking_ would otherwise stay set and block further runs.
    ns::mainQueue().async([self, low] {
        if (low) self->warn(*low);
        self->setCid(-1);
        // Cleared before endAsyncCommand(), so that canRun() is no longer held back by this check
        // when the command ends.
        self->checking_ = false;
        self->endAsyncCommand(ns::Dict{});
    });
}

void VLFreeSpaceMonitorTask::warn(const Figures& figures)
{
    const auto item = media();
    if (!item) return;
    // The volume may have been unmounted between the measurement and this block; 0 bytes available
    // then say nothing about its room.
    if (figures.available == 0 && !item->isMounted()) {
        VLLog(16, "Free Space Low: %s no longer mounted -- ignoring", item->displayName().c_str());
        return;
    }
    const double quiet = item->isRoot() ? 1800 : 3600;
    const ns::Value last = persistentValueForKey(VLFreeSpaceLastLowKey);
    const ns::Date now = VLScheduledTask::now();
    // After a warning at 10:00 for the boot volume, a check at 10:20 is 1200 s later and stays
    // silent; at 10:30 the 1800 s are over and it warns again. Without a stored date it warns at
    // once.
    if (const auto date = last.date(); date && now.timeIntervalSince(*date) < quiet) return;
    postMessage(freeSpaceWarning(figures.available, figures.minFree),
                warningLevel(figures.available, figures.minFree, isUserIdle()),
                ns::Dict{{"VLTaskMessageMoreInformation", secondaryFreeSpaceWarningMessage()},
                         {VLTaskMessageSystemHealthWeightKey, 0.1}});
    // Stored only when a warning was posted, so checks that stay silent do not lengthen the pause.
    setPersistentValue(ns::Value(now), VLFreeSpaceLastLowKey);
    postAnalyticsEvent("free_space_low", ns::Dict{{"disk", KTMediaDescriptionDictionary(item)}});
}
