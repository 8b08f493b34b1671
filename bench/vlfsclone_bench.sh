#!/bin/sh
# vlfsclone against rsync -a on the same trees, in one run:
#   small files: an initial clone of N small files (default 100,000) into an
#                empty folder, and a no-op rerun onto the finished copy
#   large files: the same with a few large files (default 4 of 256 MiB)
# The no-op rerun is where incremental tools differ most: every item is
# looked at and nothing is written.
#
# Usage: bench/vlfsclone_bench.sh <build folder> [small files] [large MiB each] [scratch folder]
# (VLFSCLONE=path runs another vlfsclone.)
# Every initial clone gets an empty target made outside its timing; every
# rerun a finished copy made by the same tool. The page cache is dropped
# before each timed run where the machine allows it. Each pair runs
# alternately, five rounds (BENCH_ROUNDS); printed: the best and the median time of
# each and the ratios rsync/vlfsclone (above 1: vlfsclone is faster). Not a test.
set -eu
build=${1:?usage: vlfsclone_bench.sh <build folder> [small files] [large MiB each] [scratch folder]}
small=${2:-100000}
large_mib=${3:-256}
scratch_base=${4:-${TMPDIR:-/tmp}}
vlfsclone=${VLFSCLONE:-$build/clone/vlfsclone}
[ -x "$vlfsclone" ] || { echo "no vlfsclone at $vlfsclone" >&2; exit 2; }
command -v rsync > /dev/null || { echo "rsync is not installed" >&2; exit 2; }
warm="$vlfsclone --version; rsync --version"
. "$(dirname "$0")/bench_common.sh"

work=$(mktemp -d "$scratch_base/vlfsclone-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
# The tool keeps its per-set state in a cache folder of the bench's own.
tool="XDG_CACHE_HOME=$work/cache $vlfsclone"

# Small files: 1,000 per folder, 100 to 4,196 bytes each (one awk for
# all of them: a process per file would take longer than the runs).
mkdir -p "$work/small" "$work/cache"
awk -v n="$small" -v root="$work/small" 'BEGIN {
    line = ""; for (k = 0; k < 64; k++) line = line "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+/";
    for (i = 0; i < n; i++) {
        if (i % 1000 == 0) system("mkdir " root "/d" int(i / 1000));
        f = root "/d" int(i / 1000) "/f" i;
        printf "%d %s", i, substr(line, 1, 100 + i % 4097) > f;
        close(f);
    }
}'
mkdir -p "$work/large"
n=0
while [ "$n" -lt 4 ]; do
    head -c "$((large_mib * 1048576))" /dev/urandom > "$work/large/big$n"
    n=$((n + 1))
done
echo "small: $small files; large: 4 files of $large_mib MiB"

for set in small large; do
    src="$work/$set"
    compare "$set, initial clone vs rsync -a" \
        "$tool $src $work/t-tool" \
        "rsync -a $src/ $work/t-peer/" \
        "rm -rf $work/t-tool $work/t-peer $work/cache/* && mkdir $work/t-tool $work/t-peer"
    # Finished copies for the reruns, each made by its own tool.
    sh -c "$tool $src $work/t-tool" > /dev/null
    rsync -a "$src/" "$work/t-peer/"
    compare "$set, no-op rerun vs rsync -a" \
        "$tool $src $work/t-tool" \
        "rsync -a $src/ $work/t-peer/"
done
