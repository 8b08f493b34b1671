/*
 * Keeps a layout manager as a dynamic property of a window and announces each attachment.
 * registerWindow and setLayoutStyle build a new manager and hand it to attach, which stores it
 * before posting, so an observer that looks the style up already gets the new one.
 */
#include "app/presentation/content_layout_manager.h"

#include <QVariant>
#include <QWidget>

#include "platform/foundation/notification_center.h"

Q_DECLARE_METATYPE(std::shared_ptr<VLContentLayoutManager>)

std::shared_ptr<VLContentLayoutManager> VLContentLayoutManager::initWithWindow(QWidget*)
{
    return std::make_shared<VLContentLayoutManager>(0);
}

std::shared_ptr<VLContentLayoutManager> VLContentLayoutManager::initWithStyle(long style)
{
    return std::make_shared<VLContentLayoutManager>(style);
}

std::shared_ptr<VLContentLayoutManager> VLContentLayoutManager::layoutManagerForWindow(QWidget* window)
{
    if (!window) {
        static const auto shared = initWithStyle(1); // lives for the whole process
        return shared;
    }
    const QVariant held = window->property(kVLContentLayoutManagerKey);
    // A window without the property gives an invalid QVariant, which does not convert, so the
    // answer is null.
    if (!held.canConvert<std::shared_ptr<VLContentLayoutManager>>()) return nullptr;
    return held.value<std::shared_ptr<VLContentLayoutManager>>();
}

long VLContentLayoutManager::layoutStyleForWindow(QWidget* window)
{
    // A null window gives 0 here, not the style of the shared manager that layoutManagerForWindow
    // answers for null.
    if (!window) return 0;
    const auto manager = layoutManagerForWindow(window);
    return manager ? manager->layoutStyle() : 0;
}

void VLContentLayoutManager::attach(QWidget* window, std::shared_ptr<VLContentLayoutManager> manager)
{
    if (!window) return;
    // Read before the move below, which leaves manager null.
    const long style = manager->layoutStyle();
    window->setProperty(kVLContentLayoutManagerKey, QVariant::fromValue(std::move(manager)));
    // The window is only named by the notice, never kept by it.
    ns::NotificationCenter::defaultCenter().post(VLContentLayoutStyleDidChangeNotification,
                                                 std::shared_ptr<QWidget>(window, [](QWidget*) {}),
                                                 ns::Dict{{VLContentLayoutStyleKey, ns::Value(static_cast<std::int64_t>(style))}});
}

void VLContentLayoutManager::registerWindow(QWidget* window) { attach(window, initWithWindow(window)); }

void VLContentLayoutManager::setLayoutStyle(long style, QWidget* window) { attach(window, initWithStyle(style)); }
