#include "platform/workspace/file_manager.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "platform/dbus/bus.h"

extern char** environ;

namespace workspace {

namespace {

constexpr char kFileManagerPath[] = "/org/freedesktop/FileManager1";

std::vector<std::string> absolute_only(const std::vector<std::string>& paths)
{
    std::vector<std::string> kept;
    for (const auto& p : paths)
        if (!p.empty() && p.front() == '/') kept.push_back(p);
    return kept;
}

std::string parent_of(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return p.substr(0, slash);
}

// Starts xdg-open with the folder as its one argument and reaps it later.
bool open_folder(const std::string& folder, std::string& why)
{
    std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        why = "xdg-open could not be started";
        return false;
    }
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
}

bool show(const char* method, const std::vector<std::string>& given, bool parents, std::string& why)
{
    const std::vector<std::string> paths = absolute_only(given);
    if (paths.empty()) {
        why = "no absolute path to show";
        return false;
    }
    if (auto bus = dbus::Connection::open(dbus::BusKind::session); bus && dbus::nameHasOwner(*bus, kFileManagerName)) {
        dbus::StringArray uris;
        for (const auto& p : paths) uris.items.push_back(file_uri(p));
        const dbus::Reply reply = bus->call({kFileManagerName, kFileManagerPath, kFileManagerName, method,
                                             {uris, std::string()}, std::chrono::milliseconds(5000)});
        if (reply.ok()) return true;
        why = reply.error->name + ": " + reply.error->message;
        // Falls through to the folders themselves.
    }
    std::set<std::string> folders;
    for (const auto& p : paths) folders.insert(parents ? parent_of(p) : p);
    bool all = true;
    for (const auto& folder : folders) all = open_folder(folder, why) && all;
    return all;
}

} // namespace

bool file_manager_running()
{
    auto bus = dbus::Connection::open(dbus::BusKind::session);
    return bus && dbus::nameHasOwner(*bus, kFileManagerName);
}

bool show_items(const std::vector<std::string>& paths, std::string& why) { return show("ShowItems", paths, true, why); }

bool show_folders(const std::vector<std::string>& paths, std::string& why)
{
    return show("ShowFolders", paths, false, why);
}

std::string file_uri(const std::string& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

} // namespace workspace
