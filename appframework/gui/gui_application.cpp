/*
 * Runs a program class chosen by name on top of Qt's event loop. The entry takes a factory from a
 * locked table of classes and passes it to the base's entry, which makes the object and sends it
 * main(). From there control goes either to the base's own loop or to applicationMain(), which
 * sets up Qt, connects the ways the program can end, queues the launch steps and enters exec().
 * exitProcess() leads back out by ending that loop. Beside this path stand static helpers for
 * alerts, text colours and facts about the machine and the bundle, some of them worked out once
 * per process.
 */
#include "appframework/gui/gui_application.h"

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QWidget>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/application_extensions.h"
#include "platform/qt/qt_run_loop.h"

namespace {

// Either function may be empty: an entry without a factory makes the entry point return EINVAL,
// and one without a test matches no object.
struct ApplicationClass {
    KTApplicationFactory factory;
    KTApplicationClassTest isInstance;
};

// The mutex guards the map and is not recursive, so no factory or test from the map may run while
// it is held. std::less<> lets find() take a string_view without building a string.
struct ClassRegistry {
    std::mutex mutex;
    std::map<std::string, ApplicationClass, std::less<>> classes;
};

// Made on first use with the base's own entry, so that the entry finds
// "KTGUIApplication" in every program that links this library, whatever the
// linker kept of static initialisers.
ClassRegistry& registry()
{
    static auto* r = [] {
        auto* made = new ClassRegistry; // never freed: usable during exit
        made->classes.emplace("KTGUIApplication",
                              ApplicationClass{
                                  [] { return std::shared_ptr<KTApplication>(KTApplication::create<KTGUIApplication>()); },
                                  [](const KTApplication& app) {
                                      return dynamic_cast<const KTGUIApplication*>(&app) != nullptr;
                                  }});
        return made;
    }();
    return *r;
}

// False as well when no Qt application object exists, so callers then take their path without Qt.
bool onApplicationThread()
{
    auto* app = QCoreApplication::instance();
    return app && app->thread() == QThread::currentThread();
}

} // namespace

// --- registry --------------------------------------------------------------------

void KTRegisterApplicationClass(std::string name, KTApplicationFactory factory, KTApplicationClassTest isInstance)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // registry() has already put in the base's own entry, so a program that registers its class as
    // "KTGUIApplication" replaces that entry, whatever the order of the calls.
    r.classes.insert_or_assign(std::move(name), ApplicationClass{std::move(factory), std::move(isInstance)});
}

bool KTUnregisterApplicationClass(std::string_view name)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.classes.find(name);
    if (it == r.classes.end()) return false;
    // Removing "KTGUIApplication" does not bring the base's entry back, because that one is added
    // only when the registry is made.
    r.classes.erase(it);
    return true;
}

bool KTApplicationClassExists(std::string_view name)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.classes.find(name) != r.classes.end();
}

bool KTApplicationIsKindOfClass(const KTApplication& app, std::string_view name)
{
    KTApplicationClassTest test;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.classes.find(name);
        if (it == r.classes.end()) return false;
        // The test is copied and runs after the lock is released, so it may use the registry
        // itself, and another thread may remove the class meanwhile.
        test = it->second.isInstance;
    }
    return test && test(app);
}

int KTApplicationMain(int argc, char** argv)
{
    // Before any thread starts: every thread inherits the mask, and the
    // observed signals then reach the observers whichever thread they hit.
    KTApplication::blockObservedSignals();
    KTApplicationFactory factory;
    {
        // The lock must end before the factory is used: main() of the new object calls
        // KTApplicationIsKindOfClass, which locks the same mutex and would otherwise wait for
        // itself.
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.classes.find("KTGUIApplication");
        if (it == r.classes.end() || !it->second.factory) return EINVAL;
        factory = it->second.factory;
    }
    // The factory makes the object the shared application object; it stays
    // that until the program makes another KTApplication.
    return KTApplicationMain(factory, argc, argv);
}

// --- KTGUIApplication --------------------------------------------------------------

KTGUIApplication::KTGUIApplication() = default;
KTGUIApplication::~KTGUIApplication() = default;

int KTGUIApplication::main(int argc, char** argv)
{
    // The results are dropped; the calls are there to make the static colours before anything else
    // runs.
    errorTextColor();
    warningTextColor();
    successTextColor();
    if (KTApplicationIsKindOfClass(*this, "KTMenuBarApplication")) {
        // The agent runs the base's loop; with a QApplication that loop waits
        // in Qt's events, so the main run loop must be Qt's as well.
        if (onApplicationThread() && !ns::installQtMainRunLoop()) {
            KTLogWarning("The main run loop was made before the Qt one; the main queue will not run");
        }
        return KTApplication::main(argc, argv);
    }
    parseOptions();
    return applicationMain(argc, argv);
}

int KTGUIApplication::applicationMain(int argc, char** argv)
{
    // Stays null when the program made its own application object, which is then left alone. Being
    // declared before scope, it is destroyed after it, so the connections are gone before the
    // QApplication is.
    std::unique_ptr<QApplication> owned;
    if (!QCoreApplication::instance()) {
        qtArgc_ = argc;
        owned = std::make_unique<QApplication>(qtArgc_, argv);
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!ns::installQtMainRunLoop()) {
        KTLogWarning("The main run loop was made before the Qt one; the main queue will not run");
    }
    watchHeldSignals();

    // The connections of this run end with it.
    QObject scope;
    // The handlers hold the object weakly: they do not keep it alive, and one that runs after its
    // end does nothing.
    std::weak_ptr<KTApplication> weak = weak_from_this();
    auto send = [weak](auto method) {
        return [weak, method] {
            if (auto self = std::static_pointer_cast<KTGUIApplication>(weak.lock())) ((*self).*method)();
        };
    };
    if (auto* gui = qobject_cast<QGuiApplication*>(app)) {
        // Qt would end its loop by itself without the terminate steps.
        gui->setQuitOnLastWindowClosed(false);
        QObject::connect(gui, &QGuiApplication::lastWindowClosed, &scope, [weak] {
            auto self = std::static_pointer_cast<KTGUIApplication>(weak.lock());
            if (self && self->applicationShouldTerminateAfterLastWindowClosed()) self->terminate();
        });
    }
    // Someone else ended the loop (the session is ending): the program still
    // hears that it terminates.
    QObject::connect(app, &QCoreApplication::aboutToQuit, &scope, send(&KTApplication::terminate));
    // Launching is finished from inside the loop, as the platform's
    // application does: a terminate() from a launch method then ends it.
    QMetaObject::invokeMethod(&scope, send(&KTGUIApplication::finishLaunching), Qt::QueuedConnection);

    // exitProcess() does not tell Qt to exit while no loop runs, so without this test exec() would
    // start and miss a terminate() that came earlier. The queued finishLaunching() is discarded
    // together with scope, so no launch method is sent in that case.
    if (shouldExit()) return 0; // terminated before the loop could run
    return QCoreApplication::exec();
}

// Each method runs before its notification, so observers find the object's own step done. Nothing
// is checked between the steps: a terminate() in the first one ends the loop only after the others
// have run.
void KTGUIApplication::finishLaunching()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    applicationWillFinishLaunching(nullptr);
    center.post(NSApplicationWillFinishLaunchingNotification);
    applicationDidFinishLaunching(nullptr);
    center.post(NSApplicationDidFinishLaunchingNotification);
}

void KTGUIApplication::waitInEventLoopFor(double seconds)
{
    if (onApplicationThread()) {
        // shouldExit ends the wait early, so a program that is terminating does not sit out the
        // remaining seconds.
        ns::waitInEventLoopFor(seconds, [this] { return shouldExit(); });
        return;
    }
    KTApplication::waitInEventLoopFor(seconds);
}

void KTGUIApplication::exitProcess(int status)
{
    if (auto* app = QCoreApplication::instance()) {
        // Only a running Qt loop may be told to exit: told while none runs,
        // Qt would end every later loop (modal dialogs included) at once.
        // Without one, the waits of main() see shouldExit instead, and this
        // wakes one that is waiting for events.
        if (QThread::currentThread() == app->thread() && QThread::currentThread()->loopLevel() > 0) {
            // Qt passes the exit on to nested loops too, so an open modal dialog does not keep the
            // outer exec() waiting.
            QCoreApplication::exit(status);
        }
        // The empty call is posted as an event, which is enough to wake a waiting loop. It is also
        // sent when this runs on another thread, where the exit above is skipped.
        QMetaObject::invokeMethod(app, [] {}, Qt::QueuedConnection);
        return;
    }
    KTApplication::exitProcess(status);
}

bool KTGUIApplication::verboseLogKeysHeld() const
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    return KT::gui_detail::verbose_log_keys(QGuiApplication::queryKeyboardModifiers());
}

QWidget* KTGUIApplication::mainWindow()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    // The active window may be of any kind, such as a dialog, while the search below accepts only
    // a visible QMainWindow.
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && qobject_cast<QMainWindow*>(widget)) return widget;
    }
    return nullptr;
}

ns::Array KTGUIApplication::documentIdentifiers()
{
    return KT::gui_detail::cached_document_identifiers([] {
        auto bundle = ns::Bundle::mainBundle();
        // Without a main bundle the list is empty, and that empty answer is kept for the rest of
        // the process.
        return bundle ? bundle->infoDictionary() : ns::Dict();
    });
}

bool KTGUIApplication::machineHasAutoSwitchingGPUs()
{
    static std::once_flag once;
    static bool answer = false;
    std::call_once(once, [] {
        answer = KT::gui_detail::auto_switching_gpu_rule(machineModelName(),
                                                         [] { return KT::gui_detail::count_display_controllers(); });
    });
    return answer;
}

// --- alerts -----------------------------------------------------------------------

long KTGUIApplication::alertWithStyle(ns::AlertStyle style, const std::string& message,
                                      const std::optional<std::string>& informativeText,
                                      const std::optional<std::string>& firstButton,
                                      const std::optional<std::string>& secondButton,
                                      const std::optional<std::string>& thirdButton)
{
    std::vector<std::string> titles;
    for (const auto* title : {&firstButton, &secondButton, &thirdButton}) {
        // Missing titles are skipped and the rest move up. With only secondButton given as
        // "Retry", titles is {"Retry"} and pressing it returns kAlertFirstButtonReturn, so the
        // answer counts the buttons shown, not the parameters. An empty string still counts as a
        // title.
        if (*title) titles.push_back(**title);
    }
    return ns::alertWithStyle(style, message, informativeText, titles)->runModal();
}

long KTGUIApplication::alertWithMessage(const std::string& message, const std::optional<std::string>& informativeText,
                                        const std::optional<std::string>& firstButton,
                                        const std::optional<std::string>& secondButton,
                                        const std::optional<std::string>& thirdButton)
{
    return alertWithStyle(ns::AlertStyle::Warning, message, informativeText, firstButton, secondButton, thirdButton);
}

long KTGUIApplication::criticalAlertWithMessage(const std::string& message,
                                                const std::optional<std::string>& informativeText,
                                                const std::optional<std::string>& firstButton,
                                                const std::optional<std::string>& secondButton,
                                                const std::optional<std::string>& thirdButton)
{
    return alertWithStyle(ns::AlertStyle::Critical, message, informativeText, firstButton, secondButton, thirdButton);
}

void KTGUIApplication::alertWithStyle(ns::AlertStyle style, const std::string& message,
                                      const std::optional<std::string>& informativeText,
                                      const std::string& defaultButton)
{
    auto alert = ns::alertWithStyle(style, message, informativeText, {defaultButton});
    // Sheets are always available here, so a window always gets one.
    if (QWidget* window = mainWindow()) {
        alert->beginSheetModalForWindow(window, {});
        return;
    }
    alert->runModal();
}

// The title takes the alert's message place and the message becomes the informative text below it.
void KTGUIApplication::alertWithTitle(const std::string& title, const std::optional<std::string>& message,
                                      const std::string& defaultButton)
{
    alertWithStyle(ns::AlertStyle::Warning, title, message, defaultButton);
}

void KTGUIApplication::criticalAlertWithTitle(const std::string& title, const std::optional<std::string>& message,
                                              const std::string& defaultButton)
{
    alertWithStyle(ns::AlertStyle::Critical, title, message, defaultButton);
}

// --- colours -----------------------------------------------------------------------

const QColor& KTGUIApplication::errorTextColor()
{
    // Allocated and never freed, so the reference stays valid even for code that runs during exit.
    static const auto* color = new QColor(220, 0, 0);
    return *color;
}

const QColor& KTGUIApplication::warningTextColor()
{
    static const auto* color = new QColor(255, 180, 20);
    return *color;
}

const QColor& KTGUIApplication::successTextColor()
{
    static const auto* color = new QColor(0, 150, 0);
    return *color;
}

// --- details ------------------------------------------------------------------------

namespace KT::gui_detail {

// Characters that are not digits are skipped and the digits on either side join up:
// "MacBookPro6,2" gives 62, and 62 / 10 is generation 6. A name without digits gives 0.
int model_generation(std::string_view modelName)
{
    long long n = 0;
    for (char c : modelName) {
        if (c < '0' || c > '9') continue;
        // Clamping after each digit keeps n at INT_MAX or below, so the next n * 10 + 9 still fits
        // a long long and the cast below loses nothing.
        n = std::min<long long>(n * 10 + (c - '0'), INT_MAX);
    }
    const int number = static_cast<int>(n);
    return number > 99 ? number / 100 : number / 10;
}

bool auto_switching_gpu_rule(const std::optional<std::string>& modelName,
                             const std::function<unsigned()>& displayDeviceCount)
{
    if (!modelName) return false;
    std::string letters;
    // Folding by hand covers ASCII only and does not depend on the locale; digits, commas and
    // spaces drop out, so "MacBookPro6,2" becomes "macbookpro".
    for (char c : *modelName) {
        if (c >= 'A' && c <= 'Z') letters += static_cast<char>(c - 'A' + 'a');
        else if (c >= 'a' && c <= 'z') letters += c;
    }
    // The cheap tests on the name come first, so the device count, which reads the file system, is
    // asked for only when the name alone does not settle the answer.
    if (letters != "macbookpro" || model_generation(*modelName) <= 5) return false;
    return displayDeviceCount && displayDeviceCount() > 1;
}

unsigned count_display_controllers(const std::string& sysRoot)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // With the error code a missing directory does not throw; it counts as no display controllers.
    fs::directory_iterator it(fs::path(sysRoot) / "bus/pci/devices", ec);
    if (ec) return 0;
    unsigned count = 0;
    for (const auto& entry : it) {
        std::ifstream file(entry.path() / "class");
        std::string code;
        // A device whose class file cannot be read is passed over. Of the code only the prefix and
        // the first two hex digits matter: "0x030200" counts, "0x040300" does not.
        if (!(file >> code)) continue;
        // "0x030000": base class 03, display controller (VGA, XGA, 3D, other).
        if (code.size() >= 4 && code[0] == '0' && (code[1] == 'x' || code[1] == 'X') && code[2] == '0' &&
            code[3] == '3') {
            ++count;
        }
    }
    return count;
}

bool verbose_log_keys(Qt::KeyboardModifiers held)
{
    return held.testFlag(Qt::ControlModifier) && held.testFlag(Qt::MetaModifier);
}

// Entries of an unexpected type are skipped without giving up the rest. Order and duplicates are
// kept: types listing {a, b} and {b} give a, b, b.
ns::Array document_identifiers_of(const ns::Dict& infoDictionary)
{
    ns::Array identifiers;
    const ns::Value* types = infoDictionary.find("CFBundleDocumentTypes");
    if (!types || !types->arrayPtr()) return identifiers;
    for (const ns::Value& type : *types->arrayPtr()) {
        const ns::Dict* entry = type.dictPtr();
        if (!entry) continue;
        const ns::Value* contentTypes = entry->find("LSItemContentTypes");
        if (!contentTypes || !contentTypes->arrayPtr()) continue;
        for (const ns::Value& identifier : *contentTypes->arrayPtr()) identifiers.push_back(identifier);
    }
    return identifiers;
}

ns::Array cached_document_identifiers(const std::function<ns::Dict()>& info)
{
    static std::once_flag once;
    static const ns::Array* identifiers = nullptr; // never freed, as the other process-wide caches
    // The first caller's info decides for the whole process, and an empty info caches an empty
    // list. If info throws, nothing is stored and the next call tries again.
    std::call_once(once, [&] { identifiers = new ns::Array(document_identifiers_of(info ? info() : ns::Dict())); });
    return *identifiers;
}

} // namespace KT::gui_detail
