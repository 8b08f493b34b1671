// VLImageManager: the application's images by name, and tinting.
//
//   QImage icon = VLImageManager::imageWithResourceNamed("TWRepair");
//   QImage grey = VLImageManager::imageWithTint(icon, QColor(0, 0, 0, 128));
//
// A name is looked up first among the images the program registered under
// a name (drawn when asked, so an image that follows the light or dark
// appearance is drawn for the appearance in use), then as a file of the
// resource bundle's Resources: "name.ext" as given, or "name.png" for a
// name without an extension. Main thread only.
#pragma once

#include <QColor>
#include <QImage>

#include <functional>
#include <memory>
#include <string>

namespace ns {
class Bundle;
}

class VLImageManager {
public:
    // The image of that name; a null image when there is none.
    static QImage imageWithResourceNamed(const std::string& name);
    // Registers draw under name; true when it was entered, false when the
    // name was taken already (the first image keeps it).
    static bool registerNamedImage(const std::string& name, std::function<QImage()> draw);
    // A new image of the same size: image with only its own pixels (alpha
    // kept) covered by colour, drawn over them with colour's alpha.
    static QImage imageWithTint(const QImage& image, const QColor& colour);
    // Whether the application shows the dark appearance (its window colour
    // is dark).
    static bool isDarkMode();
    // The bundle whose Resources hold the images (null: the main bundle).
    static void setResourceBundle(std::shared_ptr<ns::Bundle> bundle);
};
