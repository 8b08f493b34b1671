// The drives' and volumes' icons as images.
//
//   QImage icon = VLMediaIcons::iconForMedia(media);   // 256 by 256
//
// The names a media's icon goes by (KTMedia::icon: the desktop's icon names
// "drive-harddisk", "drive-harddisk-usb", "media-flash" ...; the "hdd" and
// "ssd" defaults of VLMediaRules::vlicon) are not files of the application
// bundle: loadMediaIcons registers each with VLImageManager as an image drawn,
// when asked for, from the desktop's icon theme, else as a drive drawn here,
// so that every such name answers a picture. Main thread only.
#pragma once

#include <QImage>

#include <memory>

class KTMedia;

class VLMediaIcons {
public:
    // Registers the media icon names (once; later calls do nothing).
    static void loadMediaIcons();
    // The icon of the media's volume proxy (the media itself when it has
    // none), its drive's default picture when its own icon names no image
    // (a volume's custom icon file); the icons are loaded first.
    static QImage iconForMedia(const std::shared_ptr<KTMedia>& media);
};
