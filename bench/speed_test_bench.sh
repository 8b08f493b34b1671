#!/bin/sh
# The speed test's read figure against fio reading the same pattern, in one
# run: 4 sweeps of 128 evenly spread reads of one I/O size each, direct
# I/O, one read at a time. Printed: the mean MB/s each reports and the
# ratio speed test / fio (near 1: the speed test reports what the medium
# gives). Not a test.
#
#   bench/speed_test_bench.sh <build folder> [device or image; default: a
#                             256 MiB image on a loop device, else the image]
set -eu

build=${1:?usage: speed_test_bench.sh <build folder> [device or image]}
bench="$build/bench/speed_test_bench"
command -v fio > /dev/null || { echo "fio is not installed (scripts/install-deps)"; exit 1; }
. "$(dirname "$0")/bench_common.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/speed-bench-XXXXXX")
trap 'loop_detach; rm -rf "$scratch"' EXIT INT TERM

target=${2:-}
if [ -z "$target" ]; then
    head -c $((256 * 1048576)) /dev/urandom > "$scratch/disk.img"
    if loop_attach -r "$scratch/disk.img"; then target=$loopdev; else target="$scratch/disk.img"; fi
fi

drop_caches
"$bench" "$target" > "$scratch/ours"
ours=$(awk '/^rmean/ { print $2 }' "$scratch/ours")
samples=$(awk '/^samples/ { print $2 }' "$scratch/ours")
io=$(awk '/^io/ { print $2 }' "$scratch/ours")
stride=$(awk '/^stride/ { print $2 }' "$scratch/ours")
# fio: the same reads, skipping to the next stride after each one, over
# the strides the speed test samples, four times.
drop_caches
fio --name=speed --filename="$target" --readonly --rw="read:$((stride - io))" --bs="$io" --direct=1 \
    --ioengine=psync --iodepth=1 --size="$((stride * samples))" --loops=4 --output-format=json > "$scratch/fio.json"
peer=$(jq '.jobs[0].read.bw_bytes' "$scratch/fio.json")
printf 'target %s: speed test %.1f MB/s, fio %.1f MB/s, ratio %.3f %s\n' "$target" \
    "$(echo "$ours / 1000000" | bc -l)" "$(echo "$peer / 1000000" | bc -l)" "$(echo "$ours / $peer" | bc -l)" \
    "$cache_note"
