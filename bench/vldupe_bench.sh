#!/bin/sh
# vldupe against its peers copying the same image file (and a loop device
# over it where the machine allows one) into a fresh image file, in one run:
#   cp SOURCE COPY && sync
#   dd if=SOURCE of=COPY bs=1M conv=fsync oflag=direct
#   ddrescue SOURCE COPY MAP && sync
# then, for an HFS+ source, the bytes vldupe copies against the volume's
# used bytes. Not a test.
#
#   bench/vldupe_bench.sh <build folder> [MiB, default 512] [scratch folder, default $TMPDIR or /tmp]
#
# The build folder must hold drivetools/vldupe/vldupe and
# systools/newfs_hfs/newfs_hfs (VLDUPE=path runs another vldupe, an
# older build say). Every copy goes to a fresh file, the page cache is
# dropped before it, and it is on the medium when its timing ends (vldupe
# flushes itself; the peers are followed by sync or flush by conv=fsync).
# Each pair runs alternately, five rounds (BENCH_ROUNDS); printed: the best and the median
# time of each and the ratios peer/vldupe (above 1: vldupe is faster).
set -eu

build=${1:?usage: vldupe_bench.sh <build folder> [MiB] [scratch folder]}
mb=${2:-512}
scratch_base=${3:-${TMPDIR:-/tmp}}
vldupe=${VLDUPE:-$build/drivetools/vldupe/vldupe}
newfs="$build/systools/newfs_hfs/newfs_hfs"
checker="$(dirname "$0")/../testing/oracles/hfsplus-check"
warm="$vldupe; cp --version; dd --version; ddrescue --version"
. "$(dirname "$0")/bench_common.sh"
scratch=$(mktemp -d "$scratch_base/vldupe-bench-XXXXXX")
trap 'loop_detach; rm -rf "$scratch"' EXIT INT TERM

image="$scratch/source.img"
copy="$scratch/copy.img"
head -c "$((mb * 1048576))" /dev/urandom > "$image"
fresh="rm -f $copy $scratch/copy.map"

bench_source() {
    label=$1 source=$2
    compare "$label vs cp && sync" "$vldupe $source $copy" "cp $source $copy && sync" "$fresh"
    compare "$label vs dd oflag=direct" "$vldupe $source $copy" \
        "dd if=$source of=$copy bs=1M conv=fsync oflag=direct status=none" "$fresh"
    if command -v ddrescue > /dev/null; then
        compare "$label vs ddrescue" "$vldupe $source $copy" "ddrescue -q $source $copy $scratch/copy.map && sync" "$fresh"
    else
        echo "$label vs ddrescue: ddrescue is not installed (Debian gddrescue)"
    fi
}

echo "source: $mb MiB of random bytes"
bench_source "image file" "$image"

if loop_attach -r "$image"; then
    bench_source "loop device" "$loopdev"
    loop_detach
else
    echo "loop device: skipped ($loop_why)"
fi

# An HFS+ source a quarter full: what vldupe reads and writes against what
# the volume uses, and its time against dd's copy of the whole image.
hfs="$scratch/hfs.img"
truncate -s "${mb}M" "$hfs"
"$newfs" "$hfs" > /dev/null
head -c "$((mb * 1048576 / 4))" /dev/urandom > "$scratch/payload.bin"
"$checker" addfiles "$hfs" "$scratch/payload.bin" > /dev/null
"$checker" scribble-free "$hfs" > /dev/null
sync
copied=$("$vldupe" "$hfs" "$scratch/copy.img" | awk -F, '/^PROGRESS,/ { c = $3 } END { print c }')
used=$("$checker" info "$hfs" | sed -E 's/.*"blockSize": ([0-9]+).*"totalBlocks": ([0-9]+), "freeBlocks": ([0-9]+).*/\1 * (\2 - \3)/' | bc)
printf '%-34s copied %s bytes, volume uses %s bytes, image %s bytes\n' "HFS+ volume (${mb} MiB)" \
    "$copied" "$used" "$((mb * 1048576))"
compare "HFS+ volume vs dd of the whole image" "$vldupe $hfs $copy" \
    "dd if=$hfs of=$copy bs=1M conv=sparse,fsync status=none" "$fresh"
