// The tools' and tasks' icons as images, from the files in the application
// bundle's Resources.
//
//   QImage icon = VLToolIcons::iconForTool(toolID, media);
//   QImage off  = VLToolIcons::disabledIconForTool(toolID, media);
//   VLSetTaskIcon(*task, picture);             // VLTaskIcon(*task) shows it
//
// A tool with dark and light pictures ("T_D_<stem>", "T_L_<stem>") has one
// image under its icon name ("TW<stem>") that is drawn, 256 by 256, from
// the picture of the appearance in use each time it is asked for; these are
// registered with VLImageManager on first use (the first tool to claim a
// name keeps it: Repair and Preference Files Check share theirs). Main
// thread only.
#pragma once

#include <QColor>
#include <QImage>

#include <memory>
#include <optional>
#include <string>

class KTMedia;
class KTUITheme;
class KTMediaProvider;
class VLTask;

class VLToolIcons {
public:
    // The tool's icon (for media: its alternate icon on a solid-state
    // media, where it has one); a null image when the tool has no icon name
    // (with a trace record) or no such image exists.
    static QImage iconForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media = nullptr);
    // The same for the file or folder at path (the icon for the media of
    // its volume) and for the media of a BSD name.
    static QImage iconForToolOnPath(const std::string& tool, const std::string& path, const KTMediaProvider& provider,
                                    const std::string& mountinfo = "/proc/self/mountinfo");
    static QImage iconForToolOnDevice(const std::string& tool, const std::string& bsdName,
                                      const KTMediaProvider& provider);
    // The icon at 256 by 256 with black at half opacity over its own
    // pixels, for a tool that cannot operate on the item.
    static QImage disabledIconForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media = nullptr);
    // That greyed form of any icon (a null image stays null).
    static QImage disabledIcon(const QImage& icon);
    // Registers the appearance-following images (done by the calls above).
    static void registerAppearanceImages();
};

// The tools' icon theme ("vl.toolicon"), made once with its variants:
// lists and pages that show a tool's template icon draw it through the
// theme, whose light and vibrant-light variants hold the tools' blue under
// VLImageTintThemeKey (the icon's own pixels are covered with it) and whose
// dark variants hold no tint (the icon shows as it is).
class VLToolIconTheme {
public:
    static std::shared_ptr<KTUITheme> toolIconTheme();
    // The tint the variant of that appearance holds; none for the dark ones.
    static std::optional<QColor> tintColour(const std::string& appearanceName);
    // The image as the appearance in use shows it.
    static QImage imageWithTint(const QImage& image);
};

// The task's icon: the one set by hand or kept from an earlier call, else
// its tool's icon when it has a tool, else the image of its class's icon
// name (kept in the task when there is one); a null image without either.
QImage VLTaskIcon(VLTask& task);
// Gives the task its own icon (a null image forgets it, so that the tool's
// or class's icon shows again).
void VLSetTaskIcon(VLTask& task, const QImage& icon);
