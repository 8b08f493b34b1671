#!/usr/bin/env bash
# Read throughput of a vlscan surface scan against its open-source peers on
# the same image file, in one run:
#   dd if=IMG of=/dev/null bs=1M iflag=direct
#   badblocks -b 4096 -c 256 -s IMG          (read-only test)
#
# Usage: bench/vlscan_bench.sh <build folder> [MiB] [scratch folder]
# Prints each program's best of three wall-clock times and the ratios
# peer/vlscan (above 1: vlscan is faster). Not a test: nothing is asserted.
set -euo pipefail
build="${1:?usage: vlscan_bench.sh <build folder> [MiB] [scratch folder]}"
mib="${2:-512}"
scratch="${3:-${TMPDIR:-/tmp}}"
vlscan="$build/drivetools/vlscan/vlscan"
[ -x "$vlscan" ] || { echo "no vlscan at $vlscan" >&2; exit 2; }

work="$(mktemp -d "$scratch/vlscan-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
img="$work/disk.img"
# Real data, not a sparse file: a hole would be read from no medium at all.
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$img"

best_of_three() {
    local best="" t
    for _ in 1 2 3; do
        /usr/bin/time -f %e -o "$work/time" "$@" > /dev/null 2>&1
        t=$(tail -n1 "$work/time")
        if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    done
    echo "$best"
}

t_vlscan=$(best_of_three "$vlscan" "$img")
t_dd=$(best_of_three dd if="$img" of=/dev/null bs=1M iflag=direct)
echo "image: $mib MiB"
echo "vlscan:    ${t_vlscan} s"
echo "dd direct: ${t_dd} s   ratio dd/vlscan = $(awk "BEGIN{printf \"%.2f\", $t_dd/$t_vlscan}")"
if command -v badblocks > /dev/null; then
    t_bb=$(best_of_three badblocks -b 4096 -c 256 -s "$img")
    echo "badblocks: ${t_bb} s   ratio badblocks/vlscan = $(awk "BEGIN{printf \"%.2f\", $t_bb/$t_vlscan}")"
else
    echo "badblocks: not installed (e2fsprogs)"
fi
