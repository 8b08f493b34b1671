#!/bin/sh
# vldefrag DEFRAG against the limit of its medium and against e4defrag, in
# one run. Not a test.
#
#   bench/vldefrag_bench.sh <build folder> [MiB, default 1024] [scratch folder, default $TMPDIR or /tmp]
#
# An HFS+ image (newfs_hfs) gets files written in eight interleaved extents
# each (the independent checker's addfiles --fragments 8), about 40 % of the
# volume. DEFRAG runs on a fresh copy of it; the bytes it moved (its copy
# lines) divided by its time is its rate. The limit is the rate of reading
# and writing each of those bytes once on the same file system, measured
# with dd in the same run: 1 / (1/read + 1/write). Printed: both rates and
# the ratio vldefrag/limit (1 would be the medium's pace).
#
# The peer: e4defrag on an ext4 image (loop-mounted; needs root) holding
# files of the same sizes, written in interleaved pieces so that each is
# fragmented; its rate is the bytes of those files over its time. The page
# cache is dropped before every timed run (BENCH_ROUNDS rounds, best kept).
set -eu

build=${1:?usage: vldefrag_bench.sh <build folder> [MiB] [scratch folder]}
mb=${2:-1024}
scratch_base=${3:-${TMPDIR:-/tmp}}
vldefrag=${VLDEFRAG:-$build/vldefrag/vldefrag}
newfs="$build/systools/newfs_hfs/newfs_hfs"
checker="$(cd "$(dirname "$0")/.." && pwd)/testing/oracles/hfsplus-check"
warm="$vldefrag -q /dev/null; dd --version"
. "$(dirname "$0")/bench_common.sh"
scratch=$(mktemp -d "$scratch_base/vldefrag-bench-XXXXXX")
mnt="$scratch/mnt"
cleanup() {
    if mountpoint -q "$mnt" 2> /dev/null; then umount "$mnt" || true; fi
    loop_detach
    rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

files=8
file_mb=$((mb * 40 / 100 / files))
[ "$file_mb" -ge 1 ] || { echo "volume too small" >&2; exit 1; }
i=0
while [ "$i" -lt "$files" ]; do
    head -c "$((file_mb * 1048576))" /dev/urandom > "$scratch/file$i"
    i=$((i + 1))
done

pristine="$scratch/pristine.img"
work="$scratch/work.img"
truncate -s "${mb}M" "$pristine"
"$newfs" "$pristine" > /dev/null
(cd "$scratch" && "$checker" addfiles --fragments 8 "$pristine" file0 file1 file2 file3 file4 file5 file6 file7) > /dev/null

# One measured DEFRAG run: its time in $t and the bytes it moved in $moved.
best_t=
rounds=0
while [ "$rounds" -lt "$bench_rounds" ]; do
    cp "$pristine" "$work"
    drop_caches
    sh -c "$warm" > /dev/null 2>&1 || true
    start=$(date +%s.%N)
    out=$(printf 'DEFRAG\nQUIT\n' | "$vldefrag" "$work")
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
    rounds=$((rounds + 1))
done
case "$out" in *DEFRAG,ERROR*) echo "DEFRAG failed: $out" >&2; exit 1 ;; esac
"$checker" check "$work" > /dev/null || { echo "the defragmented volume does not check clean" >&2; exit 1; }
bs=$("$checker" info "$work" | sed -E 's/.*"blockSize": ([0-9]+).*/\1/')
moved_blocks=$(echo "$out" | awk -F, '/^DEFRAG,PROGRESS,/ && NF == 7 { s += $6 } END { print s + 0 }')
moved=$((moved_blocks * bs))
moved_mb=$((moved / 1048576))

# The medium's limit for those bytes: dd reading them from the work image
# and writing them to a new file beside it, page cache dropped, each once.
drop_caches
t_read=$(time_once "dd if=$work of=/dev/null bs=1M count=$moved_mb iflag=direct status=none")
drop_caches
t_write=$(time_once "dd if=/dev/zero of=$scratch/limit.bin bs=1M count=$moved_mb oflag=direct conv=fsync status=none")
rm -f "$scratch/limit.bin"
rate_tool=$(echo "$moved / $best_t" | bc -l)
rate_limit=$(echo "$moved_mb * 1048576 / ($t_read + $t_write)" | bc -l)
printf '%-34s moved %s bytes in %.3f s: %.1f MiB/s; read+write limit %.1f MiB/s; ratio vldefrag/limit %.2f %s\n' \
    "vldefrag DEFRAG (${mb} MiB image)" "$moved" "$best_t" "$(echo "$rate_tool / 1048576" | bc -l)" \
    "$(echo "$rate_limit / 1048576" | bc -l)" "$(echo "$rate_tool / $rate_limit" | bc -l)" "$cache_note"

# The peer: e4defrag on ext4 with files of the same sizes, each fragmented
# by writing the files in turn, one MiB at a time, each piece flushed.
if ! command -v e4defrag > /dev/null || ! command -v mkfs.ext4 > /dev/null; then
    echo "e4defrag: not installed (Debian e2fsprogs)"
    exit 0
fi
ext="$scratch/ext4.img"
truncate -s "${mb}M" "$ext"
mkfs.ext4 -q -F "$ext"
mkdir -p "$mnt"
if ! loop_attach "$ext" || ! mount "$loopdev" "$mnt" 2> /dev/null; then
    echo "e4defrag: skipped (${loop_why:-mount refused})"
    exit 0
fi
piece=0
while [ "$piece" -lt "$file_mb" ]; do
    i=0
    while [ "$i" -lt "$files" ]; do
        dd if="$scratch/file$i" of="$mnt/file$i" bs=1M skip="$piece" seek="$piece" count=1 conv=notrunc,fsync \
            status=none
        i=$((i + 1))
    done
    piece=$((piece + 1))
done
sync
fragments=$(filefrag "$mnt"/file* | awk '{ s += $2 } END { print s }')
umount "$mnt"
drop_caches
mount "$loopdev" "$mnt"
t_peer=$(time_once "e4defrag $mnt > /dev/null && sync")
peer_bytes=$((files * file_mb * 1048576))
rate_peer=$(echo "$peer_bytes / $t_peer" | bc -l)
printf '%-34s %s extents in %s bytes, %.3f s: %.1f MiB/s; ratio vldefrag/e4defrag %.2f\n' "e4defrag (ext4, same files)" \
    "$fragments" "$peer_bytes" "$t_peer" "$(echo "$rate_peer / 1048576" | bc -l)" "$(echo "$rate_tool / $rate_peer" | bc -l)"
