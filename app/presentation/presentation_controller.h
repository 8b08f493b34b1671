// VLPresentationController: the base of every page of the main window,
// with the registry that makes a page from its name.
//
//   VLPresentationController::registerPresentationClass("DiskPresentation",
//       [] { return std::make_shared<VLDiskPresentation>(); });
//   auto page = VLPresentationController::presentationWithName("DiskPresentation", frame, theme);
//   page->setRepresentedObject(QVariant::fromValue(media));   // refreshes the page
//
// A page's view is its chrome (VLPresentationView). update() refreshes a
// page's content (nothing here); the base runs it with the chrome's theme
// pushed as the current theme. Main thread only.
#pragma once

#include <QRect>

#include <functional>
#include <memory>
#include <string>

#include "platform/qt/view_controller.h"

class KTUITheme;
class VLPresentationView;

class VLPresentationController : public ns::ViewController,
                                 public std::enable_shared_from_this<VLPresentationController> {
public:
    using Factory = std::function<std::shared_ptr<VLPresentationController>()>;

    VLPresentationController();
    ~VLPresentationController() override;

    // The page name of the class (empty for the base).
    virtual std::string name() const { return {}; }

    // Enters a page class under its name (the first entry keeps a name).
    static bool registerPresentationClass(const std::string& name, Factory factory);
    // A new page of the class registered under name, its chrome made with
    // frame and theme while the theme is the current one; null for a name
    // no class registered.
    static std::shared_ptr<VLPresentationController> presentationWithName(const std::string& name, const QRect& frame,
                                                                         std::shared_ptr<KTUITheme> theme);

    VLPresentationView* presentationView();

    virtual void update() {}
    void setRepresentedObject(const QVariant& object) override;
    void awakeFromNib() override;

    bool displaysBackgroundEffects();
    void setDisplaysBackgroundEffects(bool display);

protected:
    void doUpdate();
};
