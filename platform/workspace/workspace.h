// workspace: what the desktop's file manager shows of files and folders.
//
//   std::string why;
//   auto icon = workspace::load_image("/home/jane/star.png", why);   // nullopt: no image
//   if (icon && !workspace::set_icon(icon, "/home/jane/Notes", store, why)) report(why);
//   workspace::set_icon(std::nullopt, "/home/jane/Notes", store, why);  // back to the standard icon
//
// An item's custom icon is GIO's "metadata::custom-icon" attribute (the
// file:// URI of an image), which file managers read. GIO keeps it, per
// user, through the gvfs metadata daemon on the session bus; without that
// daemon the attribute cannot be set and set_icon says so.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace workspace {

// An image read from a file: its bytes and their content type ("image/png").
struct image {
    std::string bytes;
    std::string content_type;
};

// The GIO attribute that holds an item's custom icon.
inline constexpr char kCustomIconAttribute[] = "metadata::custom-icon";

// The largest image file load_image reads.
inline constexpr std::size_t kImageReadLimit = std::size_t{16} << 20;

// Reads the image at path. nullopt, with why, when it is a symbolic link or
// no regular file, is larger than kImageReadLimit, cannot be read, is empty,
// or its content is not an image.
std::optional<image> load_image(const std::string& path, std::string& why);

// Gives the item at path the image as its custom icon, or takes its custom
// icon away with nullopt. The icon is a copy of the image's bytes in
// store (a folder of the user's own, made 0700 when missing), named by
// their SHA-256 digest, so that the icon stays when the original image is
// moved or deleted and one image set on many items is kept once. False,
// with why, when the copy cannot be written or GIO refuses (a missing
// item, no metadata daemon).
bool set_icon(const std::optional<image>& icon, const std::string& path, const std::string& store,
              std::string& why);

}  // namespace workspace
