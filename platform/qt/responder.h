// The responder chain of the desktop programs: an action (an editing
// command such as "deleteBackward:") offered to a widget and then to each
// of its ancestors, until one performs it.
//
//   class VLToolList : public QWidget, public ns::Responder {
//       bool tryToPerform(std::string_view action, QObject* sender) override {
//           if (action != "deleteBackward:") return false;
//           removeSelectedEntries();
//           return true;
//       }
//   };
//   if (!ns::tryToPerform(parentWidget(), "deleteBackward:", this)) QWidget::keyPressEvent(event);
//
// Main thread only.
#pragma once

#include <string_view>

class QObject;
class QWidget;

namespace ns {

class Responder {
public:
    virtual ~Responder() = default;
    // Performs action for sender and answers true, or answers false.
    virtual bool tryToPerform(std::string_view action, QObject* sender) = 0;
};

// Offers action to start, then to each ancestor of start, in order; true
// when one performed it.
bool tryToPerform(QWidget* start, std::string_view action, QObject* sender);

} // namespace ns
