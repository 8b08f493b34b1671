// The places where Linux starts programs by itself, as the launch-item
// monitor watches them, and what it reads of each.
//
//   auto places = VLLaunchItemPlaces::standard();         // the build's places, the user's home
//   auto rows = VLLaunchItemWatchRows(places);           // watched path -> row
//   auto members = VLLaunchItemRowMembers(rows.at(p));   // nullopt: the row cannot be read now
//   ns::Dict fingerprint = VLLaunchItemFingerprint(*members);
//
// Rows:
//   folder      a folder whose direct entries (hidden ones left out) are the
//               members: the systemd unit folders, init.d, the cron folders,
//               udev's rules;
//   file        one file that is its own member (crontab, rc.local,
//               ld.so.preload); a missing file has no member;
//   login list  an XDG autostart folder; its members are the enabled
//               desktop entries (neither Hidden=true nor
//               X-GNOME-Autostart-enabled=false);
//   enablement  a *.wants or *.requires folder of systemd's configuration;
//               its members are the links that enable units;
//   parent      the folder above rows, watched for those rows' items to
//               appear; its members are the children that exist.
// A folder row of systemd's configuration folders is also the parent of its
// *.wants and *.requires folders: each one it holds becomes an enablement
// row (VLLaunchItemEnablementChildren).
//
// Every fixed place is a build setting (VELMORA_LAUNCH_ITEM_FOLDERS,
// VELMORA_LAUNCH_ITEM_FILES, VELMORA_LAUNCH_ITEM_AUTOSTART_FOLDERS,
// VELMORA_LAUNCH_ITEM_ENABLEMENT_FOLDERS); the user's rows are below
// $XDG_CONFIG_HOME (~/.config when it is unset or not absolute). Tests move
// the whole table below a folder of their own with VLLaunchItemPlaces::under.
//
// Reading is read only and never follows a link: members are opened with
// O_NOFOLLOW and read only when they are regular files; a link is
// fingerprinted by the text of its target; a file above 16 MiB by its size
// and modification time instead of its contents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

enum class VLLaunchItemRowKind { folder, file, loginList, enablement, parent };

struct VLLaunchItemPlaces {
    std::vector<std::string> folders;           // folder rows
    std::vector<std::string> files;             // file rows
    std::vector<std::string> autostartFolders;  // login-list rows of the system
    std::vector<std::string> enablementFolders; // folder rows whose *.wants / *.requires are enablement rows
    std::string configHome;                     // the user's rows: <configHome>/systemd/user, <configHome>/autostart

    // The build's places and the user's configuration folder.
    static VLLaunchItemPlaces standard();
    // The build's places below root (which stands for "/"), with the user's
    // configuration folder <home>/.config.
    static VLLaunchItemPlaces under(const std::string& root, const std::string& home);
};

struct VLLaunchItemRow {
    std::string path;
    VLLaunchItemRowKind kind = VLLaunchItemRowKind::folder;
    // Names of rows' items that this folder holds (parent rows), watched when
    // they appear.
    std::vector<std::string> children;
    // Whether the row's *.wants and *.requires folders are enablement rows.
    bool enablementRoot = false;
    // The coalescing interval of the row's item observer (seconds; 0: none).
    double interval = 1.0;
};

using VLLaunchItemWatchTable = std::map<std::string, VLLaunchItemRow>;

// Every row of the places, with the parent rows of them all.
VLLaunchItemWatchTable VLLaunchItemWatchRows(const VLLaunchItemPlaces& places);

// The folder that holds a path ("/" for a top-level one), and its last
// component.
std::string VLLaunchItemParentFolder(const std::string& path);
std::string VLLaunchItemLastComponent(const std::string& path);

// The enablement row of a *.wants or *.requires folder.
VLLaunchItemRow VLLaunchItemEnablementRow(const std::string& path);
// Whether the name is that of an enablement folder ("x.wants", "x.requires").
bool VLLaunchItemIsEnablementName(const std::string& name);
// The enablement folders that an enablement root holds now (full paths).
std::vector<std::string> VLLaunchItemEnablementChildren(const std::string& root);

// The row's members now, or nullopt when the row cannot be read (its failure
// logged). A parent row whose folder cannot be listed has no members.
std::optional<std::vector<std::string>> VLLaunchItemRowMembers(const VLLaunchItemRow& row);

// Whether a desktop entry's text leaves it enabled for autostart.
bool VLAutostartEntryIsEnabled(const std::string& text);

// The largest member read whole; a larger one is fingerprinted by its size
// and modification time.
inline constexpr std::uint64_t kVLLaunchItemLargestReadFile = 16ull << 20;

// The fingerprint of one member: the SHA-256 of a regular file's contents
// (of its size and time when it is too large), the SHA-256 of a link's target
// text (marked so that it differs from a file of that text), empty data for
// anything else; nullopt when it cannot be read now (the reason logged).
std::optional<ns::Data> VLLaunchItemMemberFingerprint(const std::string& path);
// Member path -> its fingerprint, for every member that can be read.
ns::Dict VLLaunchItemFingerprint(const std::vector<std::string>& members);

// What changed from the stored fingerprint to the new one.
struct VLLaunchItemDifference {
    std::vector<std::string> added, changed, removed;
    bool empty() const { return added.empty() && changed.empty() && removed.empty(); }
};
VLLaunchItemDifference VLLaunchItemCompare(const ns::Dict& stored, const ns::Dict& fresh);
