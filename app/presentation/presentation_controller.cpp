/*
 * Makes pages from registered factories and runs their refreshes under the chrome's theme.
 * Registration fills a table from name to factory; making a page looks up the name, runs the
 * factory, gives the page its chrome and calls awakeFromNib(). That call and
 * setRepresentedObject() both end in doUpdate(), which puts a theme push and pop around the
 * virtual update().
 */
#include "app/presentation/presentation_controller.h"

#include <map>

#include "app/presentation/presentation_view.h"
#include "uikit/theme.h"

namespace {
std::map<std::string, VLPresentationController::Factory>& registry()
{
    // Built on first use, so classes can register from static initialisers in other source files.
    static std::map<std::string, VLPresentationController::Factory> classes;
    return classes;
}
} // namespace

VLPresentationController::VLPresentationController() = default;
VLPresentationController::~VLPresentationController() = default;

bool VLPresentationController::registerPresentationClass(const std::string& name, Factory factory)
{
    // Calling an empty std::function throws, so none is let into the table.
    if (!factory) return false;
    return registry().emplace(name, std::move(factory)).second;
}

std::shared_ptr<VLPresentationController> VLPresentationController::presentationWithName(
    const std::string& name, const QRect& frame, std::shared_ptr<KTUITheme> theme)
{
    const auto it = registry().find(name);
    if (it == registry().end()) return nullptr;
    auto page = it->second();
    if (!page) return nullptr;
    const bool pushed = theme != nullptr;
    // The factory has already run; the push covers the chrome's construction and the first update.
    if (pushed) KTUITheme::pushTheme(theme);
    page->setView(new VLPresentationView(frame, theme));
    page->awakeFromNib();
    if (pushed) KTUITheme::popTheme();
    return page;
}

VLPresentationView* VLPresentationController::presentationView()
{
    return dynamic_cast<VLPresentationView*>(view());
}

void VLPresentationController::doUpdate()
{
    VLPresentationView* chrome = isViewLoaded() ? presentationView() : nullptr;
    // This one local decides both push and pop, so they stay paired even if update() changes the
    // chrome's theme.
    const auto theme = chrome ? chrome->UITheme() : nullptr;
    if (theme) KTUITheme::pushTheme(theme);
    update();
    if (theme) KTUITheme::popTheme();
}

void VLPresentationController::setRepresentedObject(const QVariant& object)
{
    ns::ViewController::setRepresentedObject(object);
    doUpdate();
}

void VLPresentationController::awakeFromNib() { doUpdate(); }

bool VLPresentationController::displaysBackgroundEffects()
{
    VLPresentationView* chrome = isViewLoaded() ? presentationView() : nullptr;
    return chrome && chrome->displaysBackgroundEffects();
}

void VLPresentationController::setDisplaysBackgroundEffects(bool display)
{
    if (VLPresentationView* chrome = presentationView()) chrome->setDisplaysBackgroundEffects(display);
}
