/*
 * Climbs Qt's parent links, finding responders by dynamic_cast and passing over other widgets.
 */
#include "platform/qt/responder.h"

#include <QWidget>

namespace ns {

bool tryToPerform(QWidget* start, std::string_view action, QObject* sender)
{
    for (QWidget* w = start; w; w = w->parentWidget()) {
        if (auto* responder = dynamic_cast<Responder*>(w); responder && responder->tryToPerform(action, sender))
            return true;
    }
    // A null start also ends here.
    return false;
}

} // namespace ns
