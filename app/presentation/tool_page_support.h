// What the tool pages share of the application around them: the object a
// page represents (a media or a file URL, kept in a QVariant), the tool
// selection that names a page's tool and object, whether the application
// runs on a limited system, and where the help book is.
//
//   QVariant object = VLRepresentedObject(media);          // or VLRepresentedObject(QUrl::fromLocalFile(path))
//   if (auto media = VLMediaOfObject(object)) ...
//   auto selection = VLToolSelectionForObject(toolID, object, false);
//   ns::openURL(VLHelpBookURL("physicalcheck"));            // Resources/help/index.html#physicalcheck
//
// Main thread only.
#pragma once

#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

class KTMedia;

// A represented object: a media or a file URL.
QVariant VLRepresentedObject(const std::shared_ptr<KTMedia>& media);
QVariant VLRepresentedObject(const QUrl& url);
// The media the object holds, or null.
std::shared_ptr<KTMedia> VLMediaOfObject(const QVariant& object);
// The URL the object holds (an invalid URL for anything else).
std::optional<QUrl> VLURLOfObject(const QVariant& object);
// Equal objects: media with equal names (KTMedia::isEqual), equal URLs,
// otherwise QVariant's equality; an invalid object equals only another.
bool VLObjectsEqual(const QVariant& a, const QVariant& b);
// The very same object: the same media, or equal values for the others.
bool VLObjectsIdentical(const QVariant& a, const QVariant& b);
// The name of the object for the log: the media's display name, the URL's
// file name, or "unknown".
std::string VLObjectDisplayName(const QVariant& object);

// The application controller's tool selection for tool and the object
// (VLApplication::toolSelectionWithID).
std::optional<ns::Dict> VLToolSelectionForObject(const std::string& tool, const QVariant& object, bool autoRun);

// Whether the application runs on a limited system (the application
// controller's limitedSystem; false without one). Tests set the answer.
bool VLLimitedSystem();
void VLSetLimitedSystemForTesting(std::optional<bool> limited);

// The help book: the folder "help" in the main bundle's Resources (tests
// name another), and the address of an anchor in its index.html.
std::string VLHelpBookFolder();
void VLSetHelpBookFolder(std::optional<std::string> folder);
QUrl VLHelpBookURL(const std::string& anchor);
// Opens an anchor of the help book: in the user's browser (ns::openURL), or
// on a limited system in the application's own help browser. An empty
// anchor opens nothing.
void VLOpenHelpAnchor(const std::string& anchor);
