#include "app/presentation/tool_presentation_support.h"

#include "app/presentation/status_view.h"
#include "app/presentation/tool_view_controller.h"
#include "platform/foundation/notification_center.h"

VLToolPresentationSupport::~VLToolPresentationSupport()
{
    if (auto page = selected_.lock()) {
        if (page->cleanupToken()) ns::NotificationCenter::defaultCenter().removeObserver(page->cleanupToken());
        page->cleanupToken() = {};
    }
}

void VLToolPresentationSupport::setSelectedContentController(const std::shared_ptr<VLToolViewController>& page)
{
    auto& centre = ns::NotificationCenter::defaultCenter();
    if (!page) {
        if (auto recorded = selected_.lock()) {
            if (recorded->cleanupToken()) centre.removeObserver(recorded->cleanupToken());
            recorded->cleanupToken() = {};
        }
        return;
    }
    VLStatusView* statusView = statusViewForToolPages();
    if (!statusView) return;
    // The status view tells its observers before it swaps, so a page
    // recorded before lets go now.
    statusView->setItemContentView(page->view());
    selected_ = page;
    if (page->cleanupToken()) return;
    std::weak_ptr<VLToolViewController> weakPage = page;
    // Posted on the main thread by the status view: the observation runs at
    // once, while the view it is about still shows.
    page->cleanupToken() = centre.addObserver(
        VLStatusViewWillChangeContentView, statusView, nullptr, [this, weakPage, statusView](const ns::Notification&) {
            auto shown = weakPage.lock();
            if (!shown || statusView->itemContentView() != shown->view()) return;
            if (selected_.lock() == shown) selected_.reset();
            auto token = shown->cleanupToken();
            shown->cleanupToken() = {};
            ns::NotificationCenter::defaultCenter().removeObserver(token);
        });
}
