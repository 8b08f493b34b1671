#!/bin/sh
# vldupe against `dd bs=1M conv=sparse` and `ddrescue` copying the same
# image file (and a loop device over it where the machine allows one), in
# one run; then, for an HFS+ source, the bytes vldupe copies against the
# volume's used bytes. Not a test.
#
#   bench/vldupe_bench.sh <build folder> [megabytes, default 512] [scratch folder, default $TMPDIR or /tmp]
#
# The build folder must hold drivetools/vldupe/vldupe and
# platform/tools/newfs_hfs/newfs_hfs. Every copy goes to a fresh file and
# is flushed to the medium inside its timing (vldupe flushes itself; dd and
# ddrescue are followed by sync). Figures: seconds and MB/s each, and the
# peer's time divided by vldupe's (above 1: vldupe is faster).
set -eu

build=${1:?usage: vldupe_bench.sh <build folder> [megabytes] [scratch folder]}
mb=${2:-512}
scratch_base=${3:-${TMPDIR:-/tmp}}
vldupe="$build/drivetools/vldupe/vldupe"
newfs="$build/platform/tools/newfs_hfs/newfs_hfs"
checker="$(dirname "$0")/../testing/oracles/hfsplus-check"
scratch=$(mktemp -d "$scratch_base/vldupe-bench-XXXXXX")
loopdev=
cleanup() {
    [ -n "$loopdev" ] && losetup -d "$loopdev" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

image="$scratch/source.img"
head -c "$((mb * 1048576))" /dev/urandom > "$image"
sync

# Best wall time of three runs of a command, in seconds; the copy is
# removed before each run.
best_of_three() {
    best=
    for _ in 1 2 3; do
        rm -f "$scratch/copy.img" "$scratch/copy.map"
        sync
        start=$(date +%s.%N)
        "$@" > /dev/null 2>&1
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}

report() {
    what=$1 tv=$2 tp=$3
    printf '%-34s vldupe %8.3f s (%7.1f MB/s)   peer %8.3f s (%7.1f MB/s)   ratio peer/vldupe %.2f\n' \
        "$what" "$tv" "$(echo "$mb / $tv" | bc -l)" "$tp" "$(echo "$mb / $tp" | bc -l)" "$(echo "$tp / $tv" | bc -l)"
}

run_dd() { dd if="$1" of="$scratch/copy.img" bs=1M conv=sparse status=none && sync; }
run_ddrescue() { ddrescue -q "$1" "$scratch/copy.img" "$scratch/copy.map" && sync; }

bench_source() {
    label=$1 source=$2
    tv=$(best_of_three "$vldupe" "$source" "$scratch/copy.img")
    td=$(best_of_three run_dd "$source")
    report "$label vs dd conv=sparse" "$tv" "$td"
    if command -v ddrescue > /dev/null; then
        tr=$(best_of_three run_ddrescue "$source")
        report "$label vs ddrescue" "$tv" "$tr"
    else
        echo "$label vs ddrescue: ddrescue is not installed (Debian gddrescue)"
    fi
}

bench_source "image file (${mb} MiB)" "$image"

if loopdev=$(losetup --find --show "$image" 2>/dev/null); then
    bench_source "loop device $loopdev" "$loopdev"
    losetup -d "$loopdev"
    loopdev=
else
    echo "loop device: not available on this machine (losetup refused)"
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
tv=$(best_of_three "$vldupe" "$hfs" "$scratch/copy.img")
td=$(best_of_three run_dd "$hfs")
report "HFS+ volume vs dd conv=sparse" "$tv" "$td"
