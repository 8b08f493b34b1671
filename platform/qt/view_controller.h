// ViewController: the object that owns one widget tree (its view) and the
// thing that view shows (its represented object), as every page and tool
// page of the desktop programs is built.
//
//   class VLInfoPage : public ns::ViewController {
//       void loadView() override { setView(buildInfoWidgets()); }
//       void setRepresentedObject(const QVariant& media) override {
//           ns::ViewController::setRepresentedObject(media);
//           refresh();
//       }
//   };
//   auto page = std::make_shared<VLInfoPage>();
//   page->view();          // built on first use by loadView()
//   page->awakeFromNib();  // the builder calls it once the outlets exist
//
// The view is deleted with the controller unless something else deleted it
// first (a parent widget it was placed in). Main thread only.
#pragma once

#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace ns {

class ViewController {
public:
    ViewController();
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The view, made by loadView() when there is none yet.
    QWidget* view();
    // Whether a view exists (without making one).
    bool isViewLoaded() const { return !view_.isNull(); }
    // Takes view (null: forgets the view, deleting the one it owned).
    void setView(QWidget* view);

    // The object the view shows; an invalid QVariant for none.
    const QVariant& representedObject() const { return representedObject_; }
    virtual void setRepresentedObject(const QVariant& object) { representedObject_ = object; }

    // Called by the code that built the view once its outlets are set.
    virtual void awakeFromNib() {}

protected:
    // Makes the view; the default is an empty widget.
    virtual void loadView();

private:
    QPointer<QWidget> view_;
    QVariant representedObject_;
};

} // namespace ns
