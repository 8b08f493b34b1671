#!/bin/sh
# vlse with its default write size against its peers on the same target, in
# one run: an image file, and a loop device over it where the machine
# allows one.
#   zeros:  vlse -z          vs  dd if=/dev/zero bs=1M conv=notrunc,fsync
#   random: vlse -s          vs  shred -n 1
# and the same on a file of an ext4 file system with its default settings
# (where the machine allows a loop device and a mount).
#
# Usage: bench/vlse_bench.sh <build folder> [MiB, default 512] [scratch folder]
# (VLSE=path runs another vlse, an older build say.)
# Every run gets a fresh target written outside its timing (vlse removes a
# file it erased), the page cache is dropped before it, and both sides end
# with their data on the medium (vlse and shred flush each pass, dd by
# conv=fsync). Each pair runs alternately, five rounds (BENCH_ROUNDS); printed: the best
# and the median time of each and the ratios peer/vlse (above 1: vlse is faster). Not a test.
set -eu
build=${1:?usage: vlse_bench.sh <build folder> [MiB] [scratch folder]}
mib=${2:-512}
scratch_base=${3:-${TMPDIR:-/tmp}}
vlse=${VLSE:-$build/drivetools/vlse/vlse}
[ -x "$vlse" ] || { echo "no vlse at $vlse" >&2; exit 2; }
warm="$vlse; dd --version; shred --version; rm --version"
. "$(dirname "$0")/bench_common.sh"

work=$(mktemp -d "$scratch_base/vlse-bench.XXXXXX")
ext4_mounted=
trap '[ -z "$ext4_mounted" ] || umount "$work/ext4"; loop_detach; rm -rf "$work"' EXIT INT TERM
image="$work/source.img"
target="$work/target.img"
head -c "$((mib * 1048576))" /dev/urandom > "$image"
fresh="rm -f $target && cp --sparse=never $image $target"
echo "target: $mib MiB; load before: $(uptime)"

compare "file, zeros vs dd conv=notrunc,fsync" "$vlse -z $target" \
    "dd if=/dev/zero of=$target bs=1M count=$mib conv=notrunc,fsync status=none" "$fresh"
compare "file, random vs shred -n 1" "$vlse -s $target" "shred -n 1 $target" "$fresh"
# vlse also removes the file it erased, which on a file system mounted with
# "discard" takes a good part of a second for a large file: the same work
# on the peer's side.
compare "file, zeros vs dd conv=notrunc,fsync; rm" "$vlse -z $target" \
    "dd if=/dev/zero of=$target bs=1M count=$mib conv=notrunc,fsync status=none && rm $target" "$fresh"
compare "file, random vs shred -n 1 -u" "$vlse -s $target" "shred -n 1 -u $target" "$fresh"
# The overwrite alone, like for like with dd: a second name keeps the file,
# so vlse's removal drops a name and frees no blocks, as dd frees none. The
# gap between this line and the first is what freeing the blocks costs.
kept="rm -f $target $target.kept && cp --sparse=never $image $target && ln $target $target.kept"
compare "file kept by a second name, zeros vs dd" "$vlse -z $target" \
    "dd if=/dev/zero of=$target bs=1M count=$mib conv=notrunc,fsync status=none" "$kept"
rm -f "$target.kept"

# A file on ext4 as mkfs.ext4 and mount make it by default (with a journal,
# without "discard"), on a loop device over an image in the scratch
# folder: the file system most users erase files on. Freeing the blocks
# costs next to nothing there, so the overwrite and the removal together
# are set against dd alone. The scratch folder's own file system may be
# another: this machine's root, say, has no journal and is mounted with
# "discard", so each removal there waits for the discard of every freed
# block.
ext4_file_lines() {
    if ! command -v mkfs.ext4 > /dev/null; then
        echo "file on a default ext4: skipped (mkfs.ext4 is not installed)"
        return
    fi
    truncate -s "$((mib * 2 + 256))M" "$work/ext4.img"
    mkfs.ext4 -q -F "$work/ext4.img"
    if ! loop_attach "$work/ext4.img"; then
        echo "file on a default ext4: skipped ($loop_why)"
        return
    fi
    mkdir -p "$work/ext4"
    if ! mount "$loopdev" "$work/ext4" 2> /dev/null; then
        echo "file on a default ext4: skipped (the machine refused the mount)"
        loop_detach
        return
    fi
    ext4_mounted=1
    ext4_source="$work/ext4/source.img" ext4_target="$work/ext4/target.img"
    cp --sparse=never "$image" "$ext4_source"
    ext4_fresh="rm -f $ext4_target && cp --sparse=never $ext4_source $ext4_target"
    compare "default ext4 file, zeros vs dd" "$vlse -z $ext4_target" \
        "dd if=/dev/zero of=$ext4_target bs=1M count=$mib conv=notrunc,fsync status=none" "$ext4_fresh"
    compare "default ext4 file, random vs shred -n 1" "$vlse -s $ext4_target" "shred -n 1 $ext4_target" \
        "$ext4_fresh"
    compare "default ext4 file, zeros vs dd; rm" "$vlse -z $ext4_target" \
        "dd if=/dev/zero of=$ext4_target bs=1M count=$mib conv=notrunc,fsync status=none && rm $ext4_target" \
        "$ext4_fresh"
    umount "$work/ext4"
    ext4_mounted=
    loop_detach
    rm -f "$work/ext4.img"
}
ext4_file_lines

sh -c "$fresh"
if loop_attach "$target"; then
    compare "loop device, zeros vs dd conv=notrunc,fsync" "$vlse -z $loopdev" \
        "dd if=/dev/zero of=$loopdev bs=1M count=$mib conv=notrunc,fsync status=none"
    compare "loop device, random vs shred -n 1" "$vlse -s $loopdev" "shred -n 1 $loopdev"
    loop_detach
else
    echo "loop device: skipped ($loop_why)"
fi
echo "load after: $(uptime)"
