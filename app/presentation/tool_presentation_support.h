// VLToolPresentationSupport: what a status controller (the controller of a
// tool list, whose view is a VLStatusView) does to show the page of the
// selected tool in place of the list, and to let go of it again as soon as
// the status view changes its content.
//
//   class VLDiskToolsController : public ns::ViewController, public VLToolPresentationSupport {
//       VLStatusView* statusViewForToolPages() override { return static_cast<VLStatusView*>(view()); }
//   };
//   controller->setSelectedContentController(VLToolViewController::controllerWithToolID(tool, object));
//
// The status controller records the page it shows (it does not own it: the
// page cache or the caller does); the page keeps the observation that
// detaches it. When the status view is about to change its content while it
// still shows the page, the record and the observation go. Switching from
// page A to page B therefore lets go of A before B is recorded. Main thread
// only.
#pragma once

#include <memory>

class VLStatusView;
class VLToolViewController;

class VLToolPresentationSupport {
public:
    virtual ~VLToolPresentationSupport();

    // The page recorded for this status controller, or null.
    std::shared_ptr<VLToolViewController> selectedContentController() const { return selected_.lock(); }
    // A page: shows its view as the status view's item content and records
    // it. Null: the recorded page's observation ends; the record and the
    // status view's content stay until the status view changes its content.
    void setSelectedContentController(const std::shared_ptr<VLToolViewController>& page);

    // The status view the pages are shown in.
    virtual VLStatusView* statusViewForToolPages() = 0;

private:
    std::weak_ptr<VLToolViewController> selected_;
};
