// VLApplication: the main application's program object (the application
// controller, app/velmora_controller.h, derives from it). What it adds to
// the GUI base: the object velmorad reports to, the texts that describe
// the system, the hardware and the application, where the application's
// bundle is, the external-resources file, action playlists, tool
// selections and the log entries.
//
// Linux stands in as follows: the system is PRETTY_NAME of /etc/os-release;
// the processor clock is cpufreq's highest frequency (else /proc/cpuinfo);
// the architecture is uname's machine; the installed application is the
// bundle at the build's VELMORA_APP_BUNDLE_PATH (there are no bookmark
// files), else a "Velmora.app" folder beside the running one that is no
// link.
#pragma once

#include <QImage>
#include <QSize>

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tool_selection.h"
#include "appframework/gui/gui_application.h"
#include "platform/foundation/value.h"
#include "platform/qt/attributed_string.h"
#include "tasks/helper_proxy.h"

namespace ns {
class Bundle;
}

namespace velmora {

// The facts the description texts are made of (the machine's, or a test's).
struct VLMachineFacts {
    std::string root = "/"; // where etc/os-release, proc/ and sys/ are read
    std::uint64_t physicalMemory = 0;
    unsigned physicalCPUCount = 0;
    unsigned availableCPUCount = 0;
    std::string architecture; // uname's machine
};

// "Debian GNU/Linux 12 (bookworm)": PRETTY_NAME of <root>/etc/os-release
// (else of <root>/usr/lib/os-release), unquoted; "Linux" without one.
std::string VLSystemDescription(const std::string& root = "/");
// The processor's clock in MHz: cpufreq's cpuinfo_max_freq of the first
// processor, else the first "cpu MHz" of /proc/cpuinfo; 0 (logged) when
// neither can be read.
unsigned VLProcessorMegahertz(const std::string& root = "/");
// "Memory: <MiB>MB, CPU: <physical> (<available>) @ <MHz> Mhz", the
// parenthesis only when fewer physical than available processors.
std::string VLHardwareDescription(const VLMachineFacts& facts);
VLMachineFacts VLRunningMachineFacts();

class VLApplication : public KTGUIApplication, public VLUiDelegate {
public:
    // --- velmorad's reports (the object registered with it) ----------------------
    // The command's end or cancel, with "$defaultHandler$" set, to the helper
    // proxy (which then does not hand it to the command's delegate).
    void endAsyncCommand(const ns::Dict& reply) override;
    void commandDidCancel(const ns::Dict& reply) override;
    void progressReport(const ns::Dict&) override {}
    std::optional<std::string> delegateID() const override { return std::nullopt; }

    // --- descriptions ------------------------------------------------------------
    std::string systemDescription() const;
    std::string hardwareDescription() const;
    // "<CFBundleName> (<architecture>) <short version>/<version>/<build>".
    std::string description() const;

    // --- overviews and icons of items (app/application_item_overviews.cpp) ---------
    // The items' names (last components of paths or file URLs) sorted and
    // listed, at most limit of them: "a, b, and c", "a, b, …, and 5 other items".
    static std::string descriptionForMultipleItems(const std::vector<std::string>& items, long limit = 20);
    // "<name>\nParent folder: <parent>\nItem count: <n>" for a folder whose
    // items can be counted, else "…\nSize: <size>" (0 for a path that cannot
    // be read); the name in bold.
    static ns::AttributedString overviewForPath(const std::string& path);
    // "Multiple items\nItem count: <n>\n\n<the first three names>", the
    // heading in bold.
    static ns::AttributedString overviewForMultipleItems(const std::vector<std::string>& items);
    // A position drawn uniformly from [0, bound); the icon of a path (null:
    // none).
    using RandomPosition = std::function<std::size_t(std::size_t bound)>;
    using IconForPath = std::function<QImage(const std::string& path)>;
    static constexpr std::size_t kMostBlendedIcons = 8;
    static constexpr int kBlendedIconSide = 512;
    // One icon for several paths: up to eight of their icons chosen at
    // random and blended into a stack (one path: its own icon; none: the
    // desktop's icon for several documents). The theme's icons and the C
    // library's generator unless given.
    static QImage iconForMultipleItems(const std::vector<std::string>& paths, const RandomPosition& random = {},
                                       const IconForPath& iconForPath = {});
    // The icons stacked back to front in one picture of size: each back icon
    // faint and blurred (opacity from 0.9 down in even steps, blur 1.6 times
    // its opacity), the front one sharp (opacity at least 0.35) over a glow
    // of those behind it.
    static QImage iconByBlendingIcons(const std::vector<QImage>& icons, QSize size);
    struct BlendLayer {
        double opacity;
        double blurRadius; // 0 for the front icon
    };
    static std::vector<BlendLayer> blendLayers(std::size_t count);

    // --- the application and its resources --------------------------------------
    virtual bool isKnownDevice(const std::string&) const { return true; }
    // The installed application (see the top); logged once found.
    std::optional<std::string> resolveVelmoraAlias() const;
    // The bundle whose program the application's desktop entry
    // ("com.kestrunelabs.Velmora2.desktop") in these folders starts, the first
    // folder first: the program must be <bundle>/Contents/MacOS/Velmora, a
    // regular executable file, the bundle, Contents and MacOS folders and no
    // links. The last way resolveVelmoraAlias looks (in the desktop's folders).
    static std::optional<std::string> bundleOfDesktopEntry(const std::vector<std::string>& applicationFolders);
    // resolveVelmoraAlias's first answer, kept for the process.
    std::optional<std::string> velmoraPath() const;
    static std::string velmoraID();
    static std::shared_ptr<ns::Bundle> velmoraBundle();
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type,
                                               const std::string& directory = {}) const;

    // The external-resources file beside the installed application, read
    // safely (app/external_resources.h) and pruned; none when there is none.
    std::optional<ns::Dict> externalResources() const;
    static ns::Dict pruneResources(const ns::Dict& resources);
    static ns::Dict stripResources(const ns::Dict& resources);

    // --- action playlists -------------------------------------------------------
    static std::optional<ns::Dict> loadActionPlaylist(const std::string& path);
    static bool saveActionPlaylist(const ns::Dict& playlist, const std::string& path);
    // Hands each action to actionHandler (an exception in one is logged and
    // the next goes on); false without "actions" (an array) or "pid".
    bool playbackActionPlaylist(const ns::Dict& playlist);
    virtual void actionHandler(const ns::Dict&) {}

    // --- tool selections -----------------------------------------------------------
    static std::optional<ns::Dict> toolSelectionWithID(const std::optional<std::string>& tool,
                                                       const VLSelectionResource& resource, bool autoRun = false);
    // Posts the selection on the process's own centre.
    static void sendToolSelection(const ns::Dict& selection);

    // --- logs ------------------------------------------------------------------------
    // The application log (VLLogv); the text log file is not written.
    void logWithLevelv(int level, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));
    // The system log (the journal, else standard error).
    static void writeError(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Seeds the C library's generator, then the base's will-finish-launching.
    void applicationWillFinishLaunching(const ns::Notification* notification = nullptr) override;

    // For tests: where the installed application is looked for first, and
    // the machine the descriptions read.
    void setInstalledBundlePath(std::string path) { installedBundlePath_ = std::move(path); }
    void setMachineFacts(VLMachineFacts facts) { facts_ = std::move(facts); }

protected:
    VLApplication();
    friend class KTApplication;

private:
    std::string installedBundlePath_;
    std::optional<VLMachineFacts> facts_;
    mutable std::optional<std::string> velmoraPath_;
};

} // namespace velmora
