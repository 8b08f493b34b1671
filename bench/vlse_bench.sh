#!/bin/sh
# vlse one pass against `shred -n 1` on the same image file (and on a loop
# device over it where the machine allows one), in one run. Not a test.
#
#   bench/vlse_bench.sh <vlse executable> [megabytes, default 512] [scratch folder, default $TMPDIR or /tmp]
#
# Each program writes one random pass over the whole target, best of three.
# vlse writes in 1 MiB units (-b 1048576, -s: one random byte repeated,
# bypassing the page cache); shred writes random data through the cache and
# both flush to the medium before they end. Figures: seconds and MB/s each,
# and the peer's time divided by vlse's (above 1: vlse is faster).
set -eu

vlse=${1:?usage: vlse_bench.sh <vlse executable> [megabytes] [scratch folder]}
mb=${2:-512}
scratch_base=${3:-${TMPDIR:-/tmp}}
scratch=$(mktemp -d "$scratch_base/vlse-bench-XXXXXX")
loopdev=
cleanup() {
    [ -n "$loopdev" ] && losetup -d "$loopdev" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

image="$scratch/target.img"
head -c "$((mb * 1048576))" /dev/urandom > "$image"
sync

# Best wall time of three runs of a command, in seconds.
best_of_three() {
    best=
    for _ in 1 2 3; do
        start=$(date +%s.%N)
        "$@" > /dev/null
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}

# vlse removes a regular file after erasing it: each run gets a copy made
# outside the timing, named so that both programs write the same file.
vlse_file() { cp --sparse=never "$image" "$scratch/v.img"; sync; "$vlse" -q -s -b 1048576 "$scratch/v.img"; }
shred_file() { cp --sparse=never "$image" "$scratch/s.img"; sync; shred -n 1 "$scratch/s.img"; sync; }

report() {
    label=$1 tv=$2 ts=$3
    printf '%-28s vlse %8.3f s (%7.1f MB/s)   peer %8.3f s (%7.1f MB/s)   ratio peer/vlse %.2f\n' \
        "$label" "$tv" "$(echo "$mb / $tv" | bc -l)" "$ts" "$(echo "$mb / $ts" | bc -l)" "$(echo "$ts / $tv" | bc -l)"
}

# The copy is part of both timings; time it alone and take it off.
copy_only() { cp --sparse=never "$image" "$scratch/c.img"; sync; rm -f "$scratch/c.img"; }
tc=$(best_of_three copy_only)
tv=$(best_of_three vlse_file)
ts=$(best_of_three shred_file)
report "image file (${mb} MiB)" "$(echo "$tv - $tc" | bc -l)" "$(echo "$ts - $tc" | bc -l)"

# Zeros on both sides (shred's random generator left out of the figure).
vlse_zero() { cp --sparse=never "$image" "$scratch/v.img"; sync; "$vlse" -q -z -b 1048576 "$scratch/v.img"; }
shred_zero() { cp --sparse=never "$image" "$scratch/s.img"; sync; shred -n 0 -z "$scratch/s.img"; sync; }
tv=$(best_of_three vlse_zero)
ts=$(best_of_three shred_zero)
report "zeros, image (shred -n 0 -z)" "$(echo "$tv - $tc" | bc -l)" "$(echo "$ts - $tc" | bc -l)"

if loopdev=$(losetup --find --show "$image" 2>/dev/null); then
    tv=$(best_of_three "$vlse" -q -s -b 1048576 "$loopdev")
    ts=$(best_of_three sh -c "shred -n 1 '$loopdev' && sync")
    report "loop device $loopdev" "$tv" "$ts"
else
    echo "loop device: not available on this machine (losetup refused)"
fi
