#!/bin/sh
# The daemon's block move against dd moving the same range on the same
# disk (skip/seek, flushed at the end), in one run; once apart and once
# overlapping (moved toward the start, which dd copies correctly going
# forward). Printed by compare: the best and the median time of each and
# the ratios dd / block move (above 1: the block move is faster). Not a test.
#
#   bench/block_move_bench.sh <build folder> [MiB to move, default 256]
set -eu

build=${1:?usage: block_move_bench.sh <build folder> [MiB]}
mb=${2:-256}
bench="$build/bench/block_move_bench"
warm="$bench; dd --version"
. "$(dirname "$0")/bench_common.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/move-bench-XXXXXX")
trap 'loop_detach; rm -rf "$scratch"' EXIT INT TERM

head -c $((mb * 2 * 1048576 + 1048576)) /dev/urandom > "$scratch/disk.img"
target="$scratch/disk.img"
if loop_attach "$scratch/disk.img"; then target=$loopdev; fi
bytes=$((mb * 1048576))

# Apart: the first half to the second.
compare "apart ($mb MiB)" "$bench $target 0 $((bytes + 1048576)) $bytes" \
    "dd if=$target of=$target bs=1M count=$mb seek=$((mb + 1)) conv=notrunc,fsync status=none"
# Overlapping, toward the start by 1 MiB.
compare "overlapping ($mb MiB)" "$bench $target 1048576 0 $bytes" \
    "dd if=$target of=$target bs=1M count=$mb skip=1 conv=notrunc,fsync status=none"
