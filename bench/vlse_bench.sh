#!/bin/sh
# vlse with its default write size against its peers on the same target, in
# one run: an image file, and a loop device over it where the machine
# allows one.
#   zeros:  vlse -z          vs  dd if=/dev/zero bs=1M conv=notrunc,fsync
#   random: vlse -s          vs  shred -n 1
#
# Usage: bench/vlse_bench.sh <build folder> [MiB, default 512] [scratch folder]
# (VLSE=path runs another vlse, an older build say.)
# Every run gets a fresh target written outside its timing (vlse removes a
# file it erased), the page cache is dropped before it, and both sides end
# with their data on the medium (vlse and shred flush each pass, dd by
# conv=fsync). Each pair runs alternately, three rounds (BENCH_ROUNDS); printed: the best
# time of each and the ratio peer/vlse (above 1: vlse is faster). Not a test.
set -eu
build=${1:?usage: vlse_bench.sh <build folder> [MiB] [scratch folder]}
mib=${2:-512}
scratch_base=${3:-${TMPDIR:-/tmp}}
vlse=${VLSE:-$build/drivetools/vlse/vlse}
[ -x "$vlse" ] || { echo "no vlse at $vlse" >&2; exit 2; }
warm="$vlse; dd --version; shred --version; rm --version"
. "$(dirname "$0")/bench_common.sh"

work=$(mktemp -d "$scratch_base/vlse-bench.XXXXXX")
trap 'loop_detach; rm -rf "$work"' EXIT INT TERM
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
