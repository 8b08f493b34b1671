#!/bin/sh
# vlfsclone against its peers on the same trees, in one run: rsync -aHAX
# (the like-for-like peer: it keeps hard links, ACLs and extended
# attributes, as vlfsclone does), rsync -a beside it, and for the initial
# copy of large files cp -a.
#   small files: an initial clone of N small files (default 100,000) into an
#                empty folder, and a no-op rerun onto the finished copy
#   large files: the same with a few large files (default 4 of 256 MiB)
# The no-op rerun is where incremental tools differ most: every item is
# looked at and nothing is written.
#
# Usage: bench/vlfsclone_bench.sh <build folder> [small files] [large MiB each] [scratch folder]
# (VLFSCLONE=path runs another vlfsclone.)
# As root, with mkfs.ext4 and mkfs.xfs at hand, the trees lie on an ext4
# volume and the copies go to an XFS volume, each a loop device over an
# image file in the scratch folder: a copy from one volume to another, as a
# backup makes it. Elsewhere both lie in the scratch folder, and the output
# says so. Every initial clone gets an empty target made outside its
# timing; every rerun a finished copy made by the same tool. The page cache
# is dropped before each timed run where the machine allows it. The tool
# and its peers run in turn, five rounds (BENCH_ROUNDS); printed: the best
# and the median time of each and the ratios peer/vlfsclone (above 1:
# vlfsclone is faster), and the machine's load before each part. Not a test.
set -eu
build=${1:?usage: vlfsclone_bench.sh <build folder> [small files] [large MiB each] [scratch folder]}
small=${2:-100000}
large_mib=${3:-256}
scratch_base=${4:-${TMPDIR:-/tmp}}
vlfsclone=${VLFSCLONE:-$build/clone/vlfsclone}
[ -x "$vlfsclone" ] || { echo "no vlfsclone at $vlfsclone" >&2; exit 2; }
command -v rsync > /dev/null || { echo "rsync is not installed" >&2; exit 2; }
warm="$vlfsclone --version; rsync --version; cp --version"
. "$(dirname "$0")/bench_common.sh"

work=$(mktemp -d "$scratch_base/vlfsclone-bench.XXXXXX")
mounted=
cleanup() {
    for m in $mounted; do umount "$m" 2> /dev/null || umount -l "$m" 2> /dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The source volume (ext4) and the target volume (XFS), when the machine
# lets us make them.
src_root=$work/from dst_root=$work/to
mkdir -p "$src_root" "$dst_root" "$work/cache"
volumes="plain folders in $scratch_base (not root, or no mkfs.ext4/mkfs.xfs)"
if [ "$(id -u)" = 0 ] && command -v mkfs.ext4 > /dev/null && command -v mkfs.xfs > /dev/null; then
    src_mib=$(( small * 5 / 1024 + 5 * large_mib + 512 ))
    dst_mib=$(( small * 15 / 1024 + 4 * large_mib * 3 + 1024 ))
    truncate -s "${src_mib}M" "$work/from.img"
    truncate -s "${dst_mib}M" "$work/to.img"
    if mkfs.ext4 -q -F "$work/from.img" > /dev/null 2>&1 && mkfs.xfs -q -f "$work/to.img" > /dev/null 2>&1 &&
        mount -o loop "$work/from.img" "$src_root" 2> /dev/null; then
        mounted="$src_root"
        if mount -o loop "$work/to.img" "$dst_root" 2> /dev/null; then
            mounted="$dst_root $mounted"
            volumes="ext4 loop volume to XFS loop volume"
        else
            umount "$src_root"
            mounted=
        fi
    fi
fi
echo "volumes: $volumes"
# The tool keeps its per-set state in a cache folder of the bench's own.
tool="XDG_CACHE_HOME=$work/cache $vlfsclone"

# Small files: 1,000 per folder, 100 to 4,196 bytes each (one awk for
# all of them: a process per file would take longer than the runs).
mkdir -p "$src_root/small"
awk -v n="$small" -v root="$src_root/small" 'BEGIN {
    line = ""; for (k = 0; k < 64; k++) line = line "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+/";
    for (i = 0; i < n; i++) {
        if (i % 1000 == 0) system("mkdir " root "/d" int(i / 1000));
        f = root "/d" int(i / 1000) "/f" i;
        printf "%d %s", i, substr(line, 1, 100 + i % 4097) > f;
        close(f);
    }
}'
mkdir -p "$src_root/large"
n=0
while [ "$n" -lt 4 ]; do
    head -c "$((large_mib * 1048576))" /dev/urandom > "$src_root/large/big$n"
    n=$((n + 1))
done
sync
echo "small: $small files; large: 4 files of $large_mib MiB; $(nproc) cores"

load() { echo "load average before this part: $(cut -d' ' -f1-3 /proc/loadavg)"; }

for set in small large; do
    src="$src_root/$set"
    t=$dst_root
    rm -rf "$t"/t-*
    load
    if [ "$set" = large ]; then
        compare_peers "$set, initial clone" "$tool $src $t/t-tool" \
            "rm -rf $t/t-tool $t/t-peer $work/cache/* && mkdir $t/t-tool $t/t-peer" \
            "rsync -aHAX" "rsync -aHAX $src/ $t/t-peer/" \
            "rsync -a" "rsync -a $src/ $t/t-peer/" \
            "cp -a" "cp -a $src/. $t/t-peer/"
    else
        compare_peers "$set, initial clone" "$tool $src $t/t-tool" \
            "rm -rf $t/t-tool $t/t-peer $work/cache/* && mkdir $t/t-tool $t/t-peer" \
            "rsync -aHAX" "rsync -aHAX $src/ $t/t-peer/" \
            "rsync -a" "rsync -a $src/ $t/t-peer/"
    fi
    # Finished copies for the reruns, each made by its own tool.
    rm -rf "$t"/t-*
    sh -c "$tool $src $t/t-tool" > /dev/null
    rsync -aHAX "$src/" "$t/t-hax/"
    rsync -a "$src/" "$t/t-a/"
    load
    compare_peers "$set, no-op rerun" "$tool $src $t/t-tool" true \
        "rsync -aHAX" "rsync -aHAX $src/ $t/t-hax/" \
        "rsync -a" "rsync -a $src/ $t/t-a/"
done
rm -rf "$dst_root"/t-*
