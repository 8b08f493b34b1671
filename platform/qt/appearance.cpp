// The appearance from the settings portal and the palette.
#include "platform/qt/appearance.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QObject>
#include <QPalette>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/dbus/bus.h"

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearanceNamespace[] = "org.freedesktop.appearance";
constexpr char kColorSchemeKey[] = "color-scheme";
constexpr unsigned kPreferDark = 1;

// What was read of the portal. Touched on the main thread; the mutex only
// keeps a stray question from another thread from tearing it.
struct Source {
    std::mutex mutex;
    bool asked = false;
    unsigned generation = 0; // bumped by a reload: late signals of an old bus are dropped
    std::optional<unsigned> scheme;
    std::shared_ptr<dbus::Connection> bus;
    std::unique_ptr<dbus::Connection::Match> match;
};

Source& source()
{
    static auto* s = new Source; // lives until the process ends
    return *s;
}

std::vector<std::weak_ptr<KTAppearanceMonitor::State>>& monitors()
{
    static auto* list = new std::vector<std::weak_ptr<KTAppearanceMonitor::State>>;
    return *list;
}

std::optional<unsigned> schemeOf(const dbus::Value& value)
{
    const auto number = value.unwrapped().asUInt64();
    if (!number || *number > 0xffffffffu) return std::nullopt;
    return static_cast<unsigned>(*number);
}

bool paletteIsDark()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void notifyMonitors();

void settingChanged(unsigned generation, unsigned scheme)
{
    {
        auto& s = source();
        std::lock_guard lock(s.mutex);
        if (generation != s.generation) return;
        s.scheme = scheme;
    }
    notifyMonitors();
}

// Asks the portal once: the watch first, so that a change between the
// answer and the watch is not lost.
void askPortal()
{
    auto& s = source();
    std::lock_guard lock(s.mutex);
    if (s.asked) return;
    s.asked = true;
    s.bus = dbus::Connection::open(dbus::BusKind::session);
    if (!s.bus) return;
    const unsigned generation = s.generation;
    s.match = s.bus->addMatch(
        {kPortalName, kPortalPath, kSettingsInterface, "SettingChanged", kAppearanceNamespace},
        [generation](const dbus::Signal& signal) {
            if (signal.arguments.size() < 3) return;
            if (signal.arguments[0].asString() != std::string(kAppearanceNamespace) ||
                signal.arguments[1].asString() != std::string(kColorSchemeKey))
                return;
            const auto scheme = schemeOf(signal.arguments[2]);
            if (!scheme) return;
            auto* app = QCoreApplication::instance();
            if (!app) return;
            QMetaObject::invokeMethod(
                app, [generation, value = *scheme] { settingChanged(generation, value); }, Qt::QueuedConnection);
        });
    dbus::MethodCall call{kPortalName, kPortalPath, kSettingsInterface, "Read",
                          {std::string(kAppearanceNamespace), std::string(kColorSchemeKey)},
                          std::chrono::milliseconds(1000)};
    const dbus::Reply reply = s.bus->call(std::move(call));
    if (reply.ok() && !reply.arguments.empty()) {
        // A change announced while the answer travelled is the newer one.
        if (!s.scheme) s.scheme = schemeOf(reply.arguments[0]);
    }
}

// Sees the application palette change.
class PaletteWatcher : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
            notifyMonitors();
        return false;
    }
};

} // namespace

struct KTAppearanceMonitor::State {
    Handler handler;
    bool dark = false;
};

namespace {

void notifyMonitors()
{
    auto& list = monitors();
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    const bool dark = KTIsDarkMode();
    // A handler may make or drop monitors: walk a copy.
    const auto current = list;
    for (const auto& weak : current) {
        const auto state = weak.lock();
        if (!state || state->dark == dark) continue;
        state->dark = dark;
        if (state->handler) state->handler(dark);
    }
}

void ensurePaletteWatcher()
{
    static QPointer<PaletteWatcher> watcher;
    auto* app = QCoreApplication::instance();
    if (watcher || !app) return;
    watcher = new PaletteWatcher;
    watcher->setParent(app);
    app->installEventFilter(watcher);
}

} // namespace

bool KTIsDarkMode()
{
    askPortal();
    {
        auto& s = source();
        std::lock_guard lock(s.mutex);
        if (s.scheme == kPreferDark) return true;
    }
    return paletteIsDark();
}

std::string KTEffectiveAppearanceName() { return KTIsDarkMode() ? NSAppearanceNameDarkAqua : NSAppearanceNameAqua; }

std::optional<unsigned> KTPortalColorScheme()
{
    askPortal();
    auto& s = source();
    std::lock_guard lock(s.mutex);
    return s.scheme;
}

void KTAppearanceReload()
{
    std::shared_ptr<dbus::Connection> bus;
    std::unique_ptr<dbus::Connection::Match> match;
    {
        auto& s = source();
        std::lock_guard lock(s.mutex);
        ++s.generation;
        s.asked = false;
        s.scheme.reset();
        match = std::move(s.match);
        bus = std::move(s.bus);
    }
    // Both go outside the lock: ending the match waits for the connection's thread.
    match.reset();
    bus.reset();
}

KTAppearanceMonitor::KTAppearanceMonitor(Handler handler) : state_(std::make_shared<State>())
{
    state_->handler = std::move(handler);
    state_->dark = KTIsDarkMode();
    ensurePaletteWatcher();
    monitors().push_back(state_);
}

KTAppearanceMonitor::~KTAppearanceMonitor() = default;

bool KTAppearanceMonitor::isDark() const { return state_->dark; }
