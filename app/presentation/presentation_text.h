#pragma once

#include "platform/foundation/bundle.h"

#include <QString>

// A text of the pages in the user's language, from the main bundle's tables.
inline QString VLLocalizedQString(const char* english) { return QString::fromStdString(ns::localized(english)); }
