// fsck_hfs: checks and repairs an HFS+ volume, with the message output of
// the daemon's other checkers (fsck_wrapper.h).
//
//   fsck_hfs -n -d -f -x /dev/sdb2      verify (-l: a live verify, also read-only)
//   fsck_hfs -y -d -f -x /dev/sdb2      repair, then verify
//   fsck_hfs -r -d -f -x /dev/sdb2      rebuild the catalog, then verify
//
// A rebuild verifies first and reports what it found, then writes a new
// index for the catalog B-tree above its leaf records (which stay where
// they are), mends what else the repair can and verifies again; it runs
// also on a volume found clean. Damage it cannot rebuild from (a broken
// leaf chain or header node) leaves the volume unwritten and reports the
// problems left.
//
// Every problem found is an ERROR message; the end is one SUCCESS message
// and status 0 for a volume found (or left) clean, else one FAIL message and
// status 8. A repair or a rebuild opens the device with the exclusive
// claim, so a mounted or held volume is refused; a verify only reads.
#pragma once

int fsck_hfs_main(int argc, char** argv);
