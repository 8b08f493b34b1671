// VLContentLayoutManager: the layout style (0 or 1) of one window's tool
// content. The style decides how much room content leaves at the window's
// trailing side for the selected tool's large backdrop icon: the tool
// container keeps half of its theme's offset width free in style 0 and the
// whole of it in style 1, and the page chrome places its icon by the same
// style. The manager is attached to the window, so any widget finds it
// through window().
//
//   VLContentLayoutManager::registerWindow(mainWindow);          // style 0
//   VLContentLayoutManager::setLayoutStyle(1, recoveryWindow);
//   auto m = VLContentLayoutManager::layoutManagerForWindow(widget->window());
//   int style = m ? m->layoutStyle() : 0;                        // none: style 0
//
// Attaching a manager (registerWindow, setLayoutStyle for a window) posts
// VLContentLayoutStyleDidChangeNotification on the default centre with the
// window as object (a QWidget) and the new style under
// VLContentLayoutStyleKey, so that views laid out by the style follow it;
// changing the style of a manager already attached tells no one. Main
// thread only.
#pragma once

#include <memory>

class QWidget;

inline constexpr char VLContentLayoutStyleDidChangeNotification[] = "VLContentLayoutStyleDidChangeNotification";
inline constexpr char VLContentLayoutStyleKey[] = "VLContentLayoutStyleKey";
// The window property the manager is kept under.
inline constexpr char kVLContentLayoutManagerKey[] = "kVLContentLayoutManagerKey";

class VLContentLayoutManager {
public:
    // Style 0; the window is not kept.
    static std::shared_ptr<VLContentLayoutManager> initWithWindow(QWidget* window);
    static std::shared_ptr<VLContentLayoutManager> initWithStyle(long style);

    long layoutStyle() const { return layoutStyle_; }
    void setLayoutStyle(long style) { layoutStyle_ = style; }

    // The manager attached to window, or null when it has none; for a null
    // window the process's default manager (style 1 unless changed), the
    // same object every time.
    static std::shared_ptr<VLContentLayoutManager> layoutManagerForWindow(QWidget* window);
    // The style a view in window lays out by: its manager's, 0 without one.
    static long layoutStyleForWindow(QWidget* window);
    // Attaches a new manager of style 0 to window, replacing any other.
    static void registerWindow(QWidget* window);
    // Attaches a new manager of that style to window, replacing any other.
    static void setLayoutStyle(long style, QWidget* window);

    explicit VLContentLayoutManager(long style) : layoutStyle_(style) {}

private:
    static void attach(QWidget* window, std::shared_ptr<VLContentLayoutManager> manager);
    long layoutStyle_ = 0;
};
