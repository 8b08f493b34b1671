// qnsearch: runs a large-file or duplicate search of a folder without a
// window, prints what the results page lists, and with --remove removes
// every result through velmorad as the page's removal does.
//
//   qnsearch [options] FOLDER
//     --duplicates[=BYTES]  the duplicate search over files larger than BYTES
//                           (default 1023: files of 1024 bytes or more); the default
//     --large=BYTES         the large-file search: files larger than BYTES...
//     --unused-days=DAYS    ...not used for DAYS days (default 0: any)
//     --unused-since=TIME   ...not used since TIME (seconds since 1970)
//     --hidden              hidden items too (searches leave them out)
//     --options=BITS        the search's option bits themselves
//     --tree                also the folder tree with each folder's size
//     --remove              mark every result and remove them through velmorad
//     --no-aliases          with --remove: no links in place of duplicates
//     --socket=PATH         velmorad's socket (default: the system's)
//
// Output: the line "PATH,SIZE,DUPLICATE OF PATH,REMOVED", then one line per
// result (larger first), fields quoted as in the page's CSV export. With
// --remove each item's outcome comes first ("removed PATH", "refused PATH
// ERRNO TEXT") and the run's end ("end ok", "end warning TEXT", "end error
// TEXT"). With --tree: "tree SIZE PATH" per folder, depth first.
//
// Exit status: 0; 1 the search failed; 2 usage; 3 some items were refused;
// 4 the removal failed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "appframework/multi_step_progress.h"
#include "daemon/protocol/daemon_protocol.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/ipc/socket_paths.h"
#include "search/item_search_controller.h"
#include "search/search_controller.h"
#include "search/search_run.h"
#include "search/thinmoor_task.h"
#include "tasks/daemon_connection.h"
#include "tasks/helper_proxy.h"

namespace {

struct Options {
    std::string folder;
    bool duplicates = true;
    std::uint64_t bytes = 1023;
    std::optional<double> unusedSince;
    bool hidden = false;
    std::optional<unsigned> bits;
    bool tree = false;
    bool remove = false;
    bool aliases = true;
    std::string socket;
};

int usage()
{
    std::fprintf(stderr,
                 "usage: qnsearch [--duplicates[=BYTES] | --large=BYTES [--unused-days=DAYS | --unused-since=TIME]]\n"
                 "                [--hidden] [--options=BITS] [--tree] [--remove [--no-aliases]] [--socket=PATH] FOLDER\n");
    return 2;
}

bool number(const char* text, double& out)
{
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end && end != text && *end == '\0' && out >= 0;
}

void printTree(QNSearchController& results, const QNSearchController::Node& node)
{
    for (const auto& child : results.childrenOf(node)) {
        if (child->isLeaf()) continue;
        std::printf("tree %llu %s\n", static_cast<unsigned long long>(child->size()),
                    child->path().value_or("").c_str());
        printTree(results, child);
    }
}

int removeAll(const Options& options, const std::shared_ptr<QNSearchController>& results,
              std::map<std::string, std::int64_t>& outcomes)
{
    for (const auto& node : results->validFiles()) node->setState(true);
    auto task = VLThinmoorTask::taskWithSearchControllers({results});
    if (!task) return 0;
    if (!options.aliases) task->setDuplicateAliases(std::nullopt);

    std::string socket = options.socket;
    if (socket.empty()) {
        ns::Error error;
        socket = ipc::socketPathForService(vld::kServiceName, ipc::Domain::System, ipc::kServiceSocketSuffix, &error)
                     .value_or("");
    }
    ns::Error error;
    auto connection = VLDaemonConnection::connect(socket, &error);
    if (!connection) {
        std::fprintf(stderr, "qnsearch: velmorad cannot be reached: %s\n", error.localizedDescription().c_str());
        return 4;
    }
    connection->call("setUIProxy:bundlePath:", {ns::Value(true), ns::Value("")});
    VLHelperProxy::initWithPath("velmorad", std::make_shared<VLUiDelegate>(), connection);

    std::string message;
    int level = 0;
    auto& center = ns::NotificationCenter::defaultCenter();
    auto said = center.addObserver(VLTaskMessageNotification, task.get(), nullptr, [&](const ns::Notification& n) {
        message = n.userInfo().get(VLTaskMessageKey).stringValue();
        level = static_cast<int>(n.userInfo().get(VLTaskMessageLevelKey).int64Value(0));
    });
    const bool ended = VLRunTaskToEnd(task, std::chrono::hours(24));
    center.removeObserver(said);
    if (!ended) return 4;

    outcomes = task->itemResults();
    for (const auto& [path, code] : outcomes) {
        if (code == 0)
            std::printf("removed %s\n", path.c_str());
        else
            std::printf("refused %s %lld %s\n", path.c_str(), static_cast<long long>(code),
                        std::strerror(static_cast<int>(code)));
    }
    if (task->hasError()) {
        std::printf("end error %s\n", task->lastErrorInfo().c_str());
        return 4;
    }
    if (level == 3) {
        std::printf("end warning %s\n", message.c_str());
        return 3;
    }
    std::printf("end ok\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            const std::string prefix = std::string(name) + "=";
            return arg.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
        };
        double n = 0;
        if (arg == "--duplicates") {
            options.duplicates = true;
        } else if (const char* v = value("--duplicates")) {
            if (!number(v, n)) return usage();
            options.duplicates = true;
            options.bytes = static_cast<std::uint64_t>(n);
        } else if (const char* v = value("--large")) {
            if (!number(v, n)) return usage();
            options.duplicates = false;
            options.bytes = static_cast<std::uint64_t>(n);
        } else if (const char* v = value("--unused-days")) {
            if (!number(v, n)) return usage();
            options.unusedSince = ns::Date::now().timeIntervalSince1970() - n * 86400;
        } else if (const char* v = value("--unused-since")) {
            if (!number(v, n)) return usage();
            options.unusedSince = n;
        } else if (arg == "--hidden") {
            options.hidden = true;
        } else if (const char* v = value("--options")) {
            if (!number(v, n)) return usage();
            options.bits = static_cast<unsigned>(n);
        } else if (arg == "--tree") {
            options.tree = true;
        } else if (arg == "--remove") {
            options.remove = true;
        } else if (arg == "--no-aliases") {
            options.aliases = false;
        } else if (const char* v = value("--socket")) {
            options.socket = v;
        } else if (!arg.empty() && arg[0] != '-' && options.folder.empty()) {
            options.folder = arg;
        } else {
            return usage();
        }
    }
    if (options.folder.empty()) return usage();
    // The search names what it finds by absolute paths.
    std::error_code ec;
    options.folder = std::filesystem::absolute(options.folder, ec).lexically_normal().string();
    if (options.folder.size() > 1 && options.folder.back() == '/') options.folder.pop_back();

    VLSearchRun::Options run;
    run.duplicates = options.duplicates;
    run.bytes = options.bytes;
    if (options.unusedSince) run.unusedSince = ns::Date::fromUnixTime(*options.unusedSince);
    run.hidden = options.hidden;
    run.bits = options.bits;
    auto search = VLSearchRun::start(options.folder, run);
    search->wait(std::chrono::hours(24 * 365));
    for (const auto& error : search->errors())
        std::fprintf(stderr, "qnsearch: %s: %s\n", error.userInfo().get(ns::NSFilePathErrorKey).stringValue().c_str(),
                     error.localizedDescription().c_str());
    if (search->failed()) return 1;
    const auto results = search->results();

    std::map<std::string, std::int64_t> outcomes;
    int status = 0;
    if (options.remove) status = removeAll(options, results, outcomes);

    std::printf("PATH,SIZE,DUPLICATE OF PATH,REMOVED\n");
    for (const auto& node : results->searchResults()) {
        const std::string path = node->path().value_or("");
        auto outcome = outcomes.find(path);
        const bool removed = outcome != outcomes.end() && outcome->second == 0;
        std::printf("%s,%llu,%s,%s\n", KTCSVQuotedString(path).c_str(), static_cast<unsigned long long>(node->size()),
                    KTCSVQuotedString(node->duplicateOf()).c_str(), removed ? "YES" : "NO");
    }
    if (options.tree) printTree(*results, results->rootNode());
    return status;
}
