#!/bin/sh
# Read throughput of a vlscan surface scan against its open-source peers on
# the same image file, and on a loop device over it where the machine
# allows one (at the kernel's default request limit, then at 8 KiB, where
# the kernel splits dd's 1 MiB request into 128 queued ones), in one run:
#   dd if=IMG of=/dev/null bs=1M iflag=direct
#   badblocks -b 4096 -c 256 IMG          (read-only test)
#
# Usage: bench/vlscan_bench.sh <build folder> [MiB, default 512] [scratch folder]
# (VLSCAN=path runs another vlscan, an older build say.)
# Each pair runs alternately, five rounds (BENCH_ROUNDS), the page cache dropped before
# every run; printed: the best and the median time of each and the ratios
# peer/vlscan (above 1: vlscan is faster). Not a test: nothing is asserted.
set -eu
build=${1:?usage: vlscan_bench.sh <build folder> [MiB] [scratch folder]}
mib=${2:-512}
scratch_base=${3:-${TMPDIR:-/tmp}}
vlscan=${VLSCAN:-$build/drivetools/vlscan/vlscan}
[ -x "$vlscan" ] || { echo "no vlscan at $vlscan" >&2; exit 2; }
warm="$vlscan; dd --version; badblocks"
. "$(dirname "$0")/bench_common.sh"

work=$(mktemp -d "$scratch_base/vlscan-bench.XXXXXX")
trap 'loop_detach; rm -rf "$work"' EXIT INT TERM
img="$work/disk.img"
# Real data, not a sparse file: a hole would be read from no medium at all.
head -c "$((mib * 1048576))" /dev/urandom > "$img"
echo "image: $mib MiB of random bytes"

compare "image file vs dd iflag=direct" "$vlscan $img" "dd if=$img of=/dev/null bs=1M iflag=direct"
if command -v badblocks > /dev/null; then
    compare "image file vs badblocks" "$vlscan $img" "badblocks -b 4096 -c 256 $img"
else
    echo "image file vs badblocks: badblocks is not installed (e2fsprogs)"
fi

if loop_attach -r "$img"; then
    compare "loop device vs dd iflag=direct" "$vlscan $loopdev" "dd if=$loopdev of=/dev/null bs=1M iflag=direct"
    if loop_limit 8; then
        compare "loop, 8 KiB requests vs dd iflag=direct" "$vlscan $loopdev" \
            "dd if=$loopdev of=/dev/null bs=1M iflag=direct"
    else
        echo "loop device, 8 KiB requests: skipped ($loop_why)"
    fi
    loop_detach
else
    echo "loop device: skipped ($loop_why)"
fi
