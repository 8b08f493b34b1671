// KTGUIApplication: the program object of the programs with a user
// interface (the main application and the tray agent derive from it), and
// KTApplicationMain, the entry that a program's main() returns.
//
//   class VLApplication : public KTGUIApplication { ... };
//
//   int main(int argc, char** argv)
//   {
//       KTRegisterApplicationClass<VLApplication>("KTGUIApplication");
//       return KTApplicationMain(argc, argv);
//   }
//
// KTApplicationMain first blocks the signals the program base observes
// (KTApplication::blockObservedSignals), so main() starts no thread before
// calling it.
//
// Program classes are found by name at run time in a small registry: the
// entry makes the class registered as "KTGUIApplication" (this base until a
// program registers its own subclass under that name), and main() asks
// whether the object is a "KTMenuBarApplication" (the agent registers that
// name for its class). Unregistering "KTGUIApplication" makes the entry
// return EINVAL.
//
// The GUI path of main(): the options are parsed, a QApplication is made
// (unless the program made one), the Qt backend becomes the main run loop
// (so ns::mainQueue(), KT::async::main_queue() and ns::Timers of the main
// loop run inside Qt's event loop), and once Qt's loop runs, the launch
// methods are sent and the two launch notifications posted in the order
// KTApplication::run uses. main() returns when terminate() has asked Qt's
// loop to end, with the loop's exit code.
//
// Everything here belongs to the main thread, except terminate(), which
// moves itself there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QtCore/qnamespace.h>

#include "appframework/application.h"
#include "platform/foundation/value.h"
#include "platform/qt/alert.h"

class QApplication;
class QColor;
class QWidget;

class KTGUIApplication : public KTApplication {
public:
    ~KTGUIApplication() override;

    // Makes the text colours; then, for a "KTMenuBarApplication", returns
    // KTApplication::main (its run loop, over Qt's events when a
    // QApplication exists). Otherwise parseOptions() and the GUI path
    // described above; returns the exit code of Qt's loop.
    int main(int argc, char** argv) override;

    // On the main thread with a QApplication: Qt events of every kind until
    // seconds have passed (or terminate() has run); otherwise
    // KTApplication's run-loop wait.
    void waitInEventLoopFor(double seconds) override;

    // terminate() (KTApplication's: once only, moved to the main thread,
    // NSApplicationWillTerminateNotification and applicationWillTerminate
    // first) ends Qt's event loop, so that main() returns, instead of
    // exiting the process; without a QApplication the process exits.

    // When the last window closes, terminate() is sent if this answers true.
    // Unlike on a desktop that keeps an application menu, a program without
    // a window here has nothing left for the user to reach: true by default.
    virtual bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

    // The window that has the keyboard focus, or else the first visible
    // top-level QMainWindow; null when there is none.
    static QWidget* mainWindow();

    // The "LSItemContentTypes" of every entry of the main bundle's
    // "CFBundleDocumentTypes", in order, collected once per process.
    static ns::Array documentIdentifiers();

    // Whether the machine switches between two graphics processors by
    // itself; worked out once per process from machineModelName() and the
    // machine's display controllers (KTAutoSwitchingGPURule).
    static bool machineHasAutoSwitchingGPUs();
    static bool machineAutoGPUSwitchingEnabled() { return machineHasAutoSwitchingGPUs(); }

    // Alerts run modally; one button per title that is given, in order.
    // Returns the answer (ns::kAlertFirstButtonReturn for the first button
    // shown, and so on).
    static long alertWithStyle(ns::AlertStyle style, const std::string& message,
                               const std::optional<std::string>& informativeText,
                               const std::optional<std::string>& firstButton,
                               const std::optional<std::string>& secondButton,
                               const std::optional<std::string>& thirdButton);
    static long alertWithMessage(const std::string& message, const std::optional<std::string>& informativeText,
                                 const std::optional<std::string>& firstButton,
                                 const std::optional<std::string>& secondButton,
                                 const std::optional<std::string>& thirdButton);
    static long criticalAlertWithMessage(const std::string& message,
                                         const std::optional<std::string>& informativeText,
                                         const std::optional<std::string>& firstButton,
                                         const std::optional<std::string>& secondButton,
                                         const std::optional<std::string>& thirdButton);

    // Alerts with one button, shown without waiting for the answer: as a
    // sheet on mainWindow() when there is one, otherwise modally (and then
    // this returns once the alert is closed).
    static void alertWithStyle(ns::AlertStyle style, const std::string& message,
                               const std::optional<std::string>& informativeText, const std::string& defaultButton);
    static void alertWithTitle(const std::string& title, const std::optional<std::string>& message,
                               const std::string& defaultButton);
    static void criticalAlertWithTitle(const std::string& title, const std::optional<std::string>& message,
                                       const std::string& defaultButton);

    // Text colours (opaque RGB), made once.
    static const QColor& errorTextColor();   // 220, 0, 0
    static const QColor& warningTextColor(); // 255, 180, 20
    static const QColor& successTextColor(); // 0, 150, 0

protected:
    KTGUIApplication();
    friend class KTApplication; // KTApplication::create

    // Ends Qt's event loop with status (see terminate above).
    void exitProcess(int status) override;
    // Asks the window system which modifier keys are held
    // (KT::gui_detail::verbose_log_keys); false without a QGuiApplication.
    bool verboseLogKeysHeld() const override;

private:
    // The platform's application main: QApplication, Qt run loop, launch,
    // exec.
    int applicationMain(int argc, char** argv);
    void finishLaunching();

    int qtArgc_ = 0; // QApplication keeps a reference to it
};

// --- program classes by name ---------------------------------------------------

using KTApplicationFactory = std::function<std::shared_ptr<KTApplication>()>;
// Whether an application object is an instance of the class (or of a
// subclass of it).
using KTApplicationClassTest = std::function<bool(const KTApplication&)>;

// Registers (or replaces) the class named name. factory may be empty for a
// class that is only asked about, never made by the entry. Any thread.
void KTRegisterApplicationClass(std::string name, KTApplicationFactory factory, KTApplicationClassTest isInstance);
// T's factory is KTApplication::create<T>() (the new object becomes the
// shared application object); its test a dynamic_cast to T.
template <class T>
void KTRegisterApplicationClass(std::string name)
{
    KTRegisterApplicationClass(
        std::move(name), [] { return std::shared_ptr<KTApplication>(KTApplication::create<T>()); },
        [](const KTApplication& app) { return dynamic_cast<const T*>(&app) != nullptr; });
}
// Removes the class; true when it was registered.
bool KTUnregisterApplicationClass(std::string_view name);
bool KTApplicationClassExists(std::string_view name);
// True when a class of that name is registered and app is one.
bool KTApplicationIsKindOfClass(const KTApplication& app, std::string_view name);

// The program entry. Without a class named "KTGUIApplication" returns
// EINVAL (22) and does nothing else. Otherwise stores the arguments as the
// process's arguments (KTApplication::setArguments), makes an object of the
// class, sends it main(argc, argv) and returns the result. Arguments are
// kept byte for byte: one that is not valid UTF-8 (a Linux file name may be
// any bytes) is stored as given, neither rejected nor altered.
int KTApplicationMain(int argc, char** argv);

namespace KT::gui_detail {

// The automatic graphics-switching rule for a model name: only the letters
// of the name, compared case-insensitively with "MacBookPro", and its digits
// read as a number n giving the generation n / 100 (n above 99) or n / 10
// decide whether displayDeviceCount is asked; the answer is then whether it
// counts more than one. Without a model name the answer is false.
bool auto_switching_gpu_rule(const std::optional<std::string>& modelName,
                             const std::function<unsigned()>& displayDeviceCount);
// The generation the rule computes from the digits of a model name
// (saturating at INT_MAX).
int model_generation(std::string_view modelName);
// The PCI functions under <sysRoot>/bus/pci/devices whose class code is a
// display controller (base class 0x03).
unsigned count_display_controllers(const std::string& sysRoot = "/sys");

// Whether the modifier keys held ask for a talkative text log: Control and
// Meta (the Super or Windows key) together, whatever else is held.
bool verbose_log_keys(Qt::KeyboardModifiers held);

// The document content types of an Info.plist dictionary.
ns::Array document_identifiers_of(const ns::Dict& infoDictionary);
// documentIdentifiers' process-wide cache: the first call reads info() and
// keeps the answer; later calls return it without calling info.
ns::Array cached_document_identifiers(const std::function<ns::Dict()>& info);

} // namespace KT::gui_detail
