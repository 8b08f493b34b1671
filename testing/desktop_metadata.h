// The desktop's file metadata (GIO's "metadata::" attributes) for one test:
// a home folder of its own and a private session bus on which the gvfs
// daemon and its metadata daemon run, with HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS pointing at them for the
// test's scope, so the user's own metadata is never touched. GIO chooses
// its backend once per process, so a process uses one of these at most.
//
//   velmora_test::DesktopMetadata desktop;
//   if (!desktop.ready()) GTEST_SKIP() << desktop.why();
//   ... set an icon ...
//   EXPECT_EQ(desktop.attribute(path, "metadata::custom-icon"), "file:///...");   // read by `gio info`
#pragma once

#include "testing/command.h"
#include "testing/environment.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace velmora_test {

class DesktopMetadata {
public:
    static constexpr const char* kDaemon = "/usr/libexec/gvfsd";
    static constexpr const char* kMetadataDaemon = "/usr/libexec/gvfsd-metadata";

    DesktopMetadata()
    {
        ::mkdir(runtime_.c_str(), 0700);
        for (const char* program : {kDaemon, kMetadataDaemon, "/usr/bin/gio"})
            if (::access(program, X_OK) != 0) {
                why_ = std::string(program) + " is not installed (gvfs, gvfs-daemons, libglib2.0-bin)";
                return;
            }
        if (!bus_.ready()) {
            why_ = bus_.why();
            return;
        }
        session_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        if (!bus_.startService({kDaemon, "--no-fuse"}, "org.gtk.vfs.Daemon") ||
            !bus_.startService({kMetadataDaemon}, "org.gtk.vfs.Metadata")) {
            why_ = bus_.why();
            return;
        }
        keepGioAlive();
        ready_ = true;
    }

    ~DesktopMetadata() { keepGioAlive(); }

    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    // The home folder of the test's user ($HOME); its data folder is
    // home() + "/.local/share".
    const std::string& home() const { return home_.path(); }

    // The attribute's value as `gio info` reads it; nullopt when the item
    // has none (or gio cannot read the item).
    std::optional<std::string> attribute(const std::string& path, const std::string& name) const
    {
        const std::string text = command_output("gio info -a '" + name + "' '" + path + "' 2>/dev/null");
        const std::string lead = "  " + name + ": ";
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.rfind(lead, 0) == 0) return line.substr(lead.size());
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return std::nullopt;
    }

    DesktopMetadata(const DesktopMetadata&) = delete;
    DesktopMetadata& operator=(const DesktopMetadata&) = delete;

private:
    // GIO's shared connection to this bus would otherwise raise SIGTERM in
    // the test process once the bus has gone (its exit-on-close), at the
    // next turn of whatever event loop dispatches GLib's sources.
    static void keepGioAlive()
    {
        if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(session, FALSE);
            g_object_unref(session);
        }
    }

    ScratchDir home_{"desktop-home"};
    std::string runtime_ = home_.file("runtime");
    ScopedEnv homeEnv_{"HOME", home_.path()};
    ScopedEnv dataEnv_{"XDG_DATA_HOME", home_.file(".local/share")};
    ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_};
    PrivateBus bus_{PrivateBus::Type::session};
    std::optional<ScopedEnv> session_;
    std::string why_;
    bool ready_ = false;
};

}  // namespace velmora_test
