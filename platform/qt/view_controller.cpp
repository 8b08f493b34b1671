/*
 * Builds the widget on first request and deletes it on replacement or destruction, with a QPointer
 * noticing when something else deleted it first.
 */
#include "platform/qt/view_controller.h"

namespace ns {

ViewController::ViewController() = default;

ViewController::~ViewController() { setView(nullptr); }

QWidget* ViewController::view()
{
    if (view_.isNull()) loadView();
    return view_.data();
}

void ViewController::setView(QWidget* view)
{
    if (view_.data() == view) return;
    QWidget* old = view_.data();
    // The new view is stored before the old one is deleted, so code run by that deletion already
    // sees the new one.
    view_ = view;
    delete old;
}

void ViewController::loadView() { setView(new QWidget); }

} // namespace ns
