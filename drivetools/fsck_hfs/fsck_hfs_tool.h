// fsck_hfs: checks and repairs an HFS+ volume, with the message output of
// the daemon's other checkers (fsck_wrapper.h).
//
//   fsck_hfs -n -d -f -x /dev/sdb2      verify (-l: a live verify, also read-only)
//   fsck_hfs -y -d -f -x /dev/sdb2      repair, then verify
//   fsck_hfs -r -d -f -x /dev/sdb2      rebuild the catalog: not supported, a failure
//
// Every problem found is an ERROR message; the end is one SUCCESS message
// and status 0 for a volume found (or left) clean, else one FAIL message and
// status 8. A repair opens the device with the exclusive claim, so a
// mounted or held volume is refused; a verify only reads.
#pragma once

int fsck_hfs_main(int argc, char** argv);
