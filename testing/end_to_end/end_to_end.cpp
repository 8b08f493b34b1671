// velmora_end_to_end: the suite's libraries on this machine, as a program of
// the suite runs them: velmorad in its test mode, the disk model whose
// requests velmorad carries, the process's claims on the session bus, and
// the tasks.
//
//   velmora_end_to_end --velmorad PATH --vlprobe PATH --tool PATH...
//
// Steps, each printed as PASS or FAIL with what it saw:
//   media        the machine's media as the model lists them, each one that
//                lsblk lists among them with lsblk's size;
//   verify       an HFS+ volume on a loop device of its own, found by the
//                model as HFS+ and verified through VLVerifyTask;
//   quick check  a loop disk of its own with a mounted ext4 partition and an
//                HFS+ one: the quick check runs under the disk's claim
//                (the bus name owned by this process meanwhile), the
//                ext4 volume stays mounted.
// Tasks run only on the loop devices the program makes (a step whose task
// would reach anything else fails without running it); the machine's own
// disks are only listed.
//
// Needs root (velmorad, loop devices, a mount namespace of its own) and a
// session bus (run it under dbus-run-session). Exit status: 0 when every
// step passed, 1 when one failed, 77 when the machine cannot run it (the
// reason is printed).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/private_mounts.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "systools/newfs_hfs/hfs_format.h"
#include "tasks/daemon_connection.h"
#include "tasks/daemon_disk_requests.h"
#include "tasks/helper_proxy.h"
#include "tasks/media_claims.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/glintcheck_task.h"
#include "tasks/operations/scan_task.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSkipped = 77;

int g_failures = 0;

void pass(const std::string& step, const std::string& text)
{
    std::printf("PASS %s: %s\n", step.c_str(), text.c_str());
    std::fflush(stdout);
}

void fail(const std::string& step, const std::string& text)
{
    ++g_failures;
    std::printf("FAIL %s: %s\n", step.c_str(), text.c_str());
    std::fflush(stdout);
}

// Raised when the machine cannot run a step (no loop device, no tool): the
// program ends with kSkipped once what it started is ended.
struct Skipped {
    std::string why;
};
[[noreturn]] void skip(const std::string& why) { throw Skipped{why}; }

int skipped(const std::string& why)
{
    std::printf("SKIPPED: %s\n", why.c_str());
    std::fflush(stdout);
    return kSkipped;
}

// Runs the main loop until done() or the time is up.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    return velmora_test::runLoopUntil(*ns::RunLoop::main(), done, limit);
}

std::string selfPath()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string fileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

struct Options {
    std::string velmorad;
    std::string vlprobe;
    std::vector<std::string> tools;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--velmorad") o.velmorad = argv[i + 1];
        else if (key == "--vlprobe") o.vlprobe = argv[i + 1];
        else if (key == "--tool") o.tools.push_back(argv[i + 1]);
    }
    if (o.velmorad.empty() || o.vlprobe.empty()) {
        std::fprintf(stderr, "usage: velmora_end_to_end --velmorad PATH --vlprobe PATH --tool PATH...\n");
        std::exit(2);
    }
    return o;
}

// velmorad_testing in a scratch folder of its own: its socket, tools, logs,
// homes, and the mounts it makes for this program's requests.
class Daemon {
public:
    Daemon(const velmora_test::ScratchDir& dir, const Options& options) : dir_(dir)
    {
        for (const char* folder : {"sock", "tools", "logs", "homes", "mounts"})
            ::mkdir(dir_.file(folder).c_str(), 0755);
        for (const auto& tool : options.tools)
            velmora_test::writeFile(dir_.file("tools/" + fileName(tool)), velmora_test::readFile(tool), 0755);
        const std::vector<std::string> args = {options.velmorad, "--peer", selfPath(), "--idle-ms", "600000",
                                               "--tools", dir_.file("tools"), "--logs", dir_.file("logs"),
                                               "--homes", dir_.file("homes"), "--media-root", dir_.file("mounts")};
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(dir_.file("velmorad.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            ::setenv("VELMORA_IPC_SOCKET_DIR", dir_.file("sock").c_str(), 1);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Daemon()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string mediaRoot() const { return dir_.file("mounts"); }

    // The connection, once the daemon listens; null (why says) otherwise.
    std::shared_ptr<VLDaemonConnection> connect(std::string& why)
    {
        const std::string socket = dir_.file("sock") + "/com.kestrunelabs.Velmora.sock";
        const auto end = std::chrono::steady_clock::now() + 15s;
        ns::Error error;
        while (std::chrono::steady_clock::now() < end) {
            struct stat st {};
            if (::lstat(socket.c_str(), &st) == 0) {
                error = ns::Error();
                if (auto c = VLDaemonConnection::connect(socket, &error)) return c;
            }
            std::this_thread::sleep_for(50ms);
        }
        why = "velmorad did not answer on " + socket + ": " + error.description() + "; its log: " +
              velmora_test::readFile(dir_.file("velmorad.log"));
        return nullptr;
    }

private:
    const velmora_test::ScratchDir& dir_;
    pid_t pid_ = -1;
};

// The messages tasks post, and the tasks that ran ("class media").
class Watch {
public:
    Watch()
    {
        auto& center = ns::NotificationCenter::defaultCenter();
        tokens_.push_back(center.addObserver(VLTaskWillRun, nullptr, nullptr, [this](const ns::Notification& n) {
            if (auto t = n.objectAs<VLTask>())
                ran.push_back(t->className() + " " + (t->media() ? t->media()->bsdName() : t->name()));
        }));
        tokens_.push_back(
            center.addObserver(VLTaskMessageNotification, nullptr, nullptr, [this](const ns::Notification& n) {
                messages.push_back(n.userInfo().get(VLTaskMessageKey).stringValue());
            }));
    }
    ~Watch()
    {
        for (const auto& t : tokens_) ns::NotificationCenter::defaultCenter().removeObserver(t);
    }
    std::string summary() const
    {
        std::string out = "ran";
        for (const auto& r : ran) out += " [" + r + "]";
        for (const auto& m : messages) out += "; said \"" + m + "\"";
        return out;
    }
    std::vector<std::string> ran;
    std::vector<std::string> messages;

private:
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
};

std::shared_ptr<KTMedia> waitForMedia(KTMediaController& model, const std::string& name)
{
    std::shared_ptr<KTMedia> found;
    runUntil(
        [&] {
            found = model.mediaWithBSDName(name);
            return found != nullptr;
        },
        20s);
    return found;
}

bool hfsFamily(KTMediaFSType type) { return type >= kKTMediaFSTypeHFS && type <= kKTMediaFSTypeHFSPlusCSJ; }

std::string describe(KTMedia& m)
{
    std::ostringstream out;
    out << m.bsdName();
    if (auto parent = m.parent()) out << " in " << parent->bsdName();
    out << ", " << m.deviceSize() << " bytes, " << KTMediaFileSystemShortName(m.fsType()) << " (" << m.fsType() << ")";
    if (m.isMounted()) out << ", mounted at " << m.mountPoint();
    out << ", " << m.transportName() << ", \"" << m.displayName() << "\"";
    return out.str();
}

// --- steps ---------------------------------------------------------------------------------------

// The disks and partitions lsblk lists (of a size), with their sizes in bytes.
std::map<std::string, unsigned long long> lsblkDevices()
{
    std::map<std::string, unsigned long long> devices;
    std::istringstream rows(velmora_test::command_output("lsblk -rnbo NAME,TYPE,SIZE 2>/dev/null"));
    for (std::string line; std::getline(rows, line);) {
        std::istringstream fields(line);
        std::string name, type;
        unsigned long long size = 0;
        if ((fields >> name >> type >> size) && size > 0 && (type == "disk" || type == "part" || type == "loop"))
            devices[name] = size;
    }
    return devices;
}

// Every device lsblk lists is in the model with lsblk's size. Other
// programs attach, resize and detach loop devices meanwhile (a name may
// come back as another device): a device is asked for only when lsblk lists
// it alike before and after the model is read, and the model is given time
// to follow the kernel.
void listMedia(KTMediaController& model)
{
    const std::string step = "media";
    std::map<std::string, unsigned long long> expected;
    std::string faults;
    const auto compare = [&] {
        const auto before = lsblkDevices();
        std::string found;
        std::map<std::string, unsigned long long> asked;
        for (const auto& [name, size] : before) {
            const auto m = model.mediaWithBSDName(name);
            asked[name] = size;
            if (!m)
                found += " " + name + " is missing;";
            else if (m->deviceSize() != size)
                found += " " + name + " is a device of " + std::to_string(m->deviceSize()) + " bytes, lsblk says " +
                         std::to_string(size) + ";";
        }
        const auto after = lsblkDevices();
        std::erase_if(asked, [&](const auto& entry) {
            const auto again = after.find(entry.first);
            return again == after.end() || again->second != entry.second;
        });
        if (asked.size() != before.size()) {
            // Something changed while the model was read: judge again.
            faults = "lsblk's devices changed while the model was read";
            return false;
        }
        expected = std::move(asked);
        faults = std::move(found);
        return faults.empty();
    };
    runUntil(compare, 20s);
    auto all = model.media();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->bsdName() < b->bsdName(); });
    for (const auto& m : all) std::printf("  %s\n", describe(*m).c_str());
    if (!faults.empty()) return fail(step, "the model differs from lsblk:" + faults);
    pass(step, std::to_string(all.size()) + " media, every one of lsblk's " + std::to_string(expected.size()) +
                   " among them with its size");
}

void verifyHFS(KTMediaController& model, const velmora_test::ScratchDir& dir,
               std::vector<std::unique_ptr<velmora_test::loop_device>>& loops)
{
    const std::string step = "verify";
    const std::string image = dir.file("hfs.img");
    velmora_test::writeFile(image, std::string(16 << 20, '\0'));
    newfs_hfs::format_options options;
    options.journaled = true;
    options.volume_name = "E2EHFS";
    std::string error;
    if (newfs_hfs::format_path(image, options, nullptr, &error) != 0) return fail(step, "formatting: " + error);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) skip(why);
    const std::string name = loop->name();
    loops.push_back(std::move(loop));
    auto volume = waitForMedia(model, name);
    if (!volume) return fail(step, "the model never listed " + name);
    runUntil([&] { return hfsFamily(volume->fsType()); }, 20s);
    if (!hfsFamily(volume->fsType()))
        return fail(step, "the model gives the unmounted HFS+ volume on " + name + " no HFS+ type: " +
                              describe(*volume));
    auto task = VLVerifyTask::taskWithMedia(volume);
    if (!task) return fail(step, "no verification for " + describe(*volume));
    Watch watch;
    task->run();
    if (!runUntil([&] { return task->terminated(); }, 120s)) return fail(step, "not done in 120 s; " + watch.summary());
    if (task->hasError() || task->errors() != 0)
        return fail(step, name + ": " + task->lastErrorInfo() + "; " + watch.summary());
    pass(step, describe(*volume) + " verified without errors; " + watch.summary());
}

void quickCheck(KTMediaController& model, VLMediaClaimsAdapter& claims, const velmora_test::ScratchDir& dir,
                std::vector<std::unique_ptr<velmora_test::loop_device>>& loops)
{
    const std::string step = "quick check";
    const std::string image = dir.file("gpt.img");
    if (!velmora_test::make_gpt_image_with_ext4(image, "E2EEXT")) skip("no sgdisk or mkfs.ext4");
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop || !loop->show_partitions(why)) skip(why);
    const auto parts = loop->partition_names();
    const std::string diskName = loop->name();
    std::set<std::string> ours(parts.begin(), parts.end());
    ours.insert(diskName);
    loops.push_back(std::move(loop));
    if (parts.size() != 2) return fail(step, "the GPT disk " + diskName + " shows " + std::to_string(parts.size()) +
                                                 " partitions, not 2");
    // The second partition holds an HFS+ volume: the quick check's
    // verification and fragmentation report have it to work on.
    newfs_hfs::format_options options;
    options.journaled = true;
    options.volume_name = "E2EQUICK";
    std::string error;
    if (newfs_hfs::format_path("/dev/" + parts[1], options, nullptr, &error) != 0)
        return fail(step, "formatting " + parts[1] + ": " + error);
    auto disk = waitForMedia(model, diskName);
    auto ext4 = waitForMedia(model, parts[0]);
    auto hfs = waitForMedia(model, parts[1]);
    if (!disk || !ext4 || !hfs) return fail(step, "the model never listed " + diskName + " and its partitions");
    runUntil([&] { return ext4->parent() == disk && hfs->parent() == disk && hfsFamily(hfs->fsType()); }, 20s);

    auto mount = VLMountTask::taskWithMedia(ext4);
    mount->run();
    runUntil([&] { return mount->terminated(); }, 30s);
    const std::string node = "/dev/" + parts[0];
    const auto mounted = [&] { return !velmora_test::command_output("findmnt -rno TARGET " + node).empty(); };
    if (mount->hasError() || !mounted()) return fail(step, "mounting " + parts[0] + ": " + mount->lastErrorInfo());
    runUntil([&] { return ext4->isMounted(); }, 10s);

    // What the check's surface scan would read (a whole disk's physical
    // store): only this program's devices.
    const auto planned = VLGlintcheckTask::futureTaskWithItem(disk);
    const auto subtasks = planned ? planned->tasks() : std::vector<std::shared_ptr<VLTask>>{};
    const bool scans = std::any_of(subtasks.begin(), subtasks.end(),
                                   [](const auto& t) { return t->className() == "VLLogicalScanTask"; });
    if (scans)
        for (const auto& store : disk->physicalBackingStore())
            if (!ours.count(store->bsdName()))
                return fail(step, "the check of " + diskName + " would scan " + store->bsdName() +
                                      ", which is not this program's; not run");

    // The claim, while the check runs: this process's connection owns the
    // disk's bus name.
    auto bus = ns::DistributedNotificationCenter::defaultCenter()->connection();
    const std::string self = bus->uniqueName();
    std::string ownerDuringRun;
    auto& center = ns::NotificationCenter::defaultCenter();
    auto ranToken = center.addObserver(VLTaskDidRun, nullptr, nullptr, [&](const ns::Notification& n) {
        auto t = n.objectAs<VLTask>();
        if (!t || t->className() != "VLGlintcheckTaskGroup") return;
        const auto reply = bus->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "GetNameOwner", {VLMediaClaimBusName(diskName)}});
        if (reply.ok() && !reply.arguments.empty()) ownerDuringRun = reply.arguments[0].asString().value_or("");
    });
    Watch watch;
    ns::Error failure;
    auto group = VLGlintcheckTask::beginTaskWithItem(disk, nullptr, &failure);
    auto controller = VLMediaTaskController::controllerForMedia(disk);
    const bool queued = group && !controller->tasks().empty();
    const bool done = queued && runUntil([&] { return group->terminated() && controller->tasks().empty(); }, 180s);
    center.removeObserver(ranToken);
    if (!queued)
        return fail(step, "the quick check of " + describe(*disk) + " found nothing to run" +
                              (failure.domain().empty() ? std::string() : ": " + failure.localizedDescription()));
    if (!done) return fail(step, "not done in 180 s; " + watch.summary());
    if (group->hasError()) return fail(step, group->lastErrorInfo() + "; " + watch.summary());
    if (ownerDuringRun != self)
        return fail(step, "the disk's claim was not this process's while the check ran (owner \"" + ownerDuringRun +
                              "\", this process " + self + ")");
    if (!mounted()) return fail(step, parts[0] + " is no longer mounted");
    if (!claims.heldClaims().empty()) return fail(step, "the claim of " + diskName + " was not given back");
    pass(step, describe(*disk) + " checked with " + parts[0] + " mounted, under its claim; " + watch.summary());
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    if (::geteuid() != 0) return skipped("velmorad and loop devices need root");
    std::string why;
    // Before any thread starts: the mounts made here stay in this program.
    if (!velmora_test::enter_private_mount_namespace(why)) return skipped(why);
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return skipped("no session bus (run it under dbus-run-session)");
    auto session = ns::DistributedNotificationCenter::defaultCenter();
    if (!session) return skipped("the session bus does not answer");

    velmora_test::ScratchDir dir("velmora-end-to-end", {.mode = 0755});
    Daemon daemon(dir, options);
    auto connection = daemon.connect(why);
    if (!connection) {
        fail("velmorad", why);
        return 1;
    }
    if (!connection->call("setUIProxy:bundlePath:", {ns::Value(true), ns::Value("")}).ok) {
        fail("velmorad", "setUIProxy:bundlePath: refused");
        return 1;
    }
    auto application = std::make_shared<VLUiDelegate>();
    VLHelperProxy::initWithPath(options.velmorad, application, connection);

    KTMedia::setProbeToolPath(options.vlprobe);
    KTSetPrivateMountRoot(daemon.mediaRoot() + "/private");
    KTMediaControllerOptions modelOptions;
    modelOptions.requests = VLMakeDaemonDiskRequests();
    std::error_code ec;
    auto model = KTMediaController::create(modelOptions, ec);
    if (!model) {
        fail("media", "the disk model did not start: " + ec.message());
        return 1;
    }
    VLSetVolumeTaskMediaController(model);
    auto claims = VLInstallTaskMediaClaims(model, session);

    std::vector<std::unique_ptr<velmora_test::loop_device>> loops;
    std::optional<Skipped> skip;
    try {
        listMedia(*model);
        verifyHFS(*model, dir, loops);
        quickCheck(*model, *claims, dir, loops);
    } catch (const Skipped& s) {
        skip = s;
    }

    // Leaves nothing mounted behind on the loop devices before they go.
    for (const auto& loop : loops) {
        std::vector<std::string> nodes{loop->device()};
        for (const auto& part : loop->partition_names()) nodes.push_back("/dev/" + part);
        for (const auto& node : nodes) {
            std::istringstream targets(velmora_test::command_output("findmnt -rno TARGET " + node));
            for (std::string target; std::getline(targets, target);) ::umount2(target.c_str(), MNT_DETACH);
        }
    }
    VLSetTaskMediaClaims(nullptr);
    VLSetVolumeTaskMediaController(nullptr);
    loops.clear();
    if (skip && g_failures == 0) return skipped(skip->why);
    std::printf("%s\n", g_failures == 0 ? "all steps passed" : "some steps failed");
    return g_failures == 0 ? 0 : 1;
}
