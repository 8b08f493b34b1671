// VLImageManager: the application's images by name, and tinting.
//
//   QImage icon = VLImageManager::imageWithResourceNamed("TWRepair");
//   QImage grey = VLImageManager::imageWithTint(icon, QColor(0, 0, 0, 128));
//   QImage badged = VLImageManager::imageWithBadge(icon, lock, 0.8);
//
// A name is looked up first among the images the program registered under
// a name (drawn when asked, so an image that follows the light or dark
// appearance is drawn for the appearance in use), then as a file of the
// resource bundle's Resources: "name.ext" as given, or "name.png" for a
// name without an extension, last among the pictures the program draws
// for a name the bundle may lack. Main thread only.
#pragma once

#include <QColor>
#include <QImage>

#include <functional>
#include <memory>
#include <string>

namespace ns {
class Bundle;
}
class KTUIThemeProtocol;

class VLImageManager {
public:
    // The image of that name; a null image when there is none.
    static QImage imageWithResourceNamed(const std::string& name);
    // Registers draw under name; true when it was entered, false when the
    // name was taken already (the first image keeps it).
    static bool registerNamedImage(const std::string& name, std::function<QImage()> draw);
    // Registers draw as the picture of name when the Resources hold no file
    // of that name; true when it was entered, false when the name had one.
    static bool registerFallbackImage(const std::string& name, std::function<QImage()> draw);
    // The file of that name among the Resources only; a null image when
    // there is none.
    static QImage imageFromResources(const std::string& name);
    // A new side-by-side square of transparent pixels with image (a null
    // image: nothing) scaled over the whole of it.
    static QImage imageScaledToSquare(const QImage& image, int side);
    // A new image of the same size: image with only its own pixels (alpha
    // kept) covered by colour, drawn over them with colour's alpha.
    static QImage imageWithTint(const QImage& image, const QColor& colour);
    // A new image of image's size: image darkened by black at half opacity
    // over its own pixels, with badge (a null image: none) drawn at
    // badgeAlpha opacity in the top right corner; a badge larger than the
    // image is cut off at its left and lower edges.
    static QImage imageWithBadge(const QImage& image, const QImage& badge, double badgeAlpha);
    // Whether name is that of an image the program registered (drawn anew
    // each time it is asked for).
    static bool isRegisteredName(const std::string& name);
    // Whether the application shows the dark appearance (KTIsDarkMode: the
    // desktop's colour scheme, else a dark palette).
    static bool isDarkMode();
    // The bundle whose Resources hold the images and the kit's artwork
    // (null: the main bundle).
    static void setResourceBundle(std::shared_ptr<ns::Bundle> bundle);
    static std::shared_ptr<ns::Bundle> resourceBundle();
    // A second bundle for a program whose own bundle holds only part of the
    // images (the agent: the main application's bundle). A name found
    // neither among the registered images nor in the resource bundle is
    // loaded from its Resources and registered under that name, so it is
    // read from disk once; a name it lacks registers nothing. Null: none.
    static void setFallbackResourceBundle(std::shared_ptr<ns::Bundle> bundle);
    // A new image of the same size: image, covered over its own pixels by
    // the colour the theme's variant in use holds under
    // VLImageTintThemeKey; image as it is when the variant holds none.
    static QImage imageWithTintFromTheme(const QImage& image, const KTUIThemeProtocol& theme);

private:
    static QImage imageFromBundle(const ns::Bundle& bundle, const std::string& name);
};

// The theme key of the colour imageWithTintFromTheme covers images with.
inline constexpr char VLImageTintThemeKey[] = "VLImageTintThemeKey";
