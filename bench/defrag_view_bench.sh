#!/bin/sh
# The defragment block map's drawing (build/bench/defrag_view_bench) on the
# allocation bitmap of a real, fragmented HFS+ volume. Not a test.
#
#   bench/defrag_view_bench.sh <build folder> [MiB, default 256] [scratch folder, default $TMPDIR or /tmp]
#
# An HFS+ image (newfs_hfs) gets twelve files written in eight interleaved
# extents each (the independent checker's addfiles --fragments 8), about
# 40 % of the volume; vldefrag DEFRAG then moves them into whole extents,
# which leaves the free space in pieces where they were. vldefrag's BITMAP
# records of that volume are the real pattern the benchmark repeats to
# 4,000,000 blocks.
set -eu

build=${1:?usage: defrag_view_bench.sh <build folder> [MiB] [scratch folder]}
mb=${2:-256}
scratch_base=${3:-${TMPDIR:-/tmp}}
vldefrag="$build/vldefrag/vldefrag"
newfs="$build/systools/newfs_hfs/newfs_hfs"
checker="$(cd "$(dirname "$0")/.." && pwd)/testing/oracles/hfsplus-check"
scratch=$(mktemp -d "$scratch_base/defrag-view-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

image="$scratch/volume.img"
truncate -s "${mb}M" "$image"
"$newfs" "$image" > /dev/null
i=0
names=
while [ "$i" -lt 12 ]; do
    # Sizes from 1 to 12 parts of the 40 %: 78 parts in all.
    head -c "$((mb * 1048576 * 40 / 100 * (i + 1) / 78))" /dev/urandom > "$scratch/file$i"
    names="$names file$i"
    i=$((i + 1))
done
# shellcheck disable=SC2086
(cd "$scratch" && "$checker" addfiles --fragments 8 "$image" $names) > /dev/null
out=$(printf 'DEFRAG\nQUIT\n' | "$vldefrag" "$image")
case "$out" in *DEFRAG,ERROR*) echo "DEFRAG failed: $out" >&2; exit 1 ;; esac
"$checker" check "$image" > /dev/null || { echo "the volume does not check clean" >&2; exit 1; }
printf 'BITMAP 1\nQUIT\n' | "$vldefrag" "$image" | sed -n 's/^BITMAP,DATA,//p' > "$scratch/bitmap.hex"
blocks=$("$checker" info "$image" | sed -E 's/.*"totalBlocks": ([0-9]+).*/\1/')
echo "volume: ${mb} MiB, $blocks blocks"
"$build/bench/defrag_view_bench" "$scratch/bitmap.hex" "$blocks"
