// makeignivane: makes a whole disk a bootable copy of the running Linux
// system.
//
//     makeignivane [source=MOUNTPOINT] target=DISK
//
// The target disk gets a GPT with a BIOS boot partition, an EFI system
// partition and one ext4 root file system labelled "Ignivane" (through the
// diskutil tool); the volume mounted at the source (default "/") is copied
// onto it by vlfsclone, whose set-up of a copied system makes it start on
// its own (fstab, GRUB). Both tools are the ones installed beside this
// program, run with a fixed environment and an argument vector.
//
// Standard output carries only "PROGRESS <n>" lines (0 to 100, each
// different from the one before); standard error the diagnostic lines. The
// exit status is 0 when the drive was made, 255 for a usage error and for
// every failed step.
//
// The target must be a whole disk of the disk list, hold no mounted file
// system and not lie under the source's volume.
#pragma once

#include <string>
#include <vector>

namespace mkiv {

inline constexpr char IGNIVANE_VOLUME_NAME[] = "Ignivane";

// The whole run for the arguments after the program name, with the tools
// found in `toolsFolder`; the exit status.
int makeignivane_main(const std::vector<std::string>& arguments, const std::string& toolsFolder);

// The percentage of a line of vlfsclone's output when it is a progress
// line ("PROGRESS,<pct>[,...]"); -1 for any other line. A progress line
// without a number raises std::runtime_error.
int vlfsclone_progress_of(const std::string& line);

} // namespace mkiv
