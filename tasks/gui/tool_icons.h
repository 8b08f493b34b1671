// The tools' and tasks' icons as images, from the files in the application
// bundle's Resources.
//
//   QImage icon = VLToolIcons::iconForTool(toolID, media);
//   QImage off  = VLToolIcons::disabledIconForTool(toolID, media);
//
// A tool with dark and light pictures ("T_D_<stem>", "T_L_<stem>") has one
// image under its icon name ("TW<stem>") that is drawn, 256 by 256, from
// the picture of the appearance in use each time it is asked for; these are
// registered with VLImageManager on first use (the first tool to claim a
// name keeps it: Repair and Preference Files Check share theirs). Main
// thread only.
#pragma once

#include <QImage>

#include <memory>
#include <string>

class KTMedia;
class VLTask;

class VLToolIcons {
public:
    // The tool's icon (for media: its alternate icon on a solid-state
    // media, where it has one); a null image when the tool has no icon name
    // or no such image exists.
    static QImage iconForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media = nullptr);
    // The icon at 256 by 256 with black at half opacity over its own
    // pixels, for a tool that cannot operate on the item.
    static QImage disabledIconForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media = nullptr);
    // Registers the appearance-following images (done by the calls above).
    static void registerAppearanceImages();
};

// The task's icon: its tool's icon when it has a tool, else the image of its
// class's icon name; a null image without either.
QImage VLTaskIcon(const VLTask& task);
