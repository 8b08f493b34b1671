# Shared by the drive-tool benchmarks (sourced, not run): timing of one
# program against its peer in the same run, alternating, with the page
# cache dropped before every timed run, and a loop device over an image.
#
#   . "$(dirname "$0")/bench_common.sh"
#   BENCH_ROUNDS=5 (environment; 3 when not set)
#   warm="vlscan; dd --version"
#   compare "image file" "vlscan $img" "dd if=$img of=/dev/null bs=1M iflag=direct" [prepare-command]
#
# compare prints one line: the best and the median time of each side over
# the rounds, and the ratio peer time / tool time of each (above 1: the tool
# is faster). On a virtual disk one run in several can be much faster than
# the rest (the host's own cache), so the best alone can mislead: the
# median ratio is the steadier figure.

bench_rounds=${BENCH_ROUNDS:-5}
cache_note=
# Commands that load the programs (not the data) after the cache was
# dropped, as on a machine where they ran before: the figures are about the
# medium's pace, not about reading the programs' libraries from the disk.
warm=${warm:-true}

# Writes dirty pages back and drops the page cache, so that every run reads
# from the medium. Where the machine refuses (no root, a container), the
# runs go on with a warm cache and the report says so.
drop_caches() {
    sync
    if ! { echo 3 > /proc/sys/vm/drop_caches; } 2> /dev/null; then
        cache_note="(page cache could not be dropped: runs may read from memory)"
    fi
}

# Wall time of one shell command line, in seconds; its output is dropped.
time_once() {
    once_start=$(date +%s.%N)
    if ! sh -c "$1" > /dev/null 2>&1; then
        echo "command failed: $1" >&2
        exit 1
    fi
    once_end=$(date +%s.%N)
    echo "$once_end - $once_start" | bc -l
}

# compare LABEL TOOL-COMMAND PEER-COMMAND [PREPARE-COMMAND]
# The two commands run in turn, each first in every other round, for
# bench_rounds rounds; the prepare command (a fresh target, say) runs
# before each of them, untimed.
compare() {
    # sh has no local variables: the names carry a prefix of their own.
    cmp_label=$1 cmp_tool=$2 cmp_peer=$3 cmp_prepare=${4:-true}
    cmp_tool_times= cmp_peer_times=
    cmp_round=0
    while [ "$cmp_round" -lt "$bench_rounds" ]; do
        # Each side goes first in every other round: a run can leave the
        # medium (or the host under a virtual disk) warmer for the next one.
        cmp_order="tool peer"
        [ $((cmp_round % 2)) -eq 0 ] || cmp_order="peer tool"
        for cmp_side in $cmp_order; do
            sh -c "$cmp_prepare" > /dev/null 2>&1 || { echo "prepare failed: $cmp_prepare" >&2; exit 1; }
            drop_caches
            sh -c "$warm" > /dev/null 2>&1 || true
            if [ "$cmp_side" = tool ]; then
                cmp_tool_times="$cmp_tool_times $(time_once "$cmp_tool")"
            else
                cmp_peer_times="$cmp_peer_times $(time_once "$cmp_peer")"
            fi
        done
        cmp_round=$((cmp_round + 1))
    done
    best_tool=$(sorted_times $cmp_tool_times | head -n 1)
    best_peer=$(sorted_times $cmp_peer_times | head -n 1)
    median_tool=$(median_time $cmp_tool_times)
    median_peer=$(median_time $cmp_peer_times)
    printf '%-40s tool %7.3f s (median %7.3f)   peer %7.3f s (median %7.3f)   ratio peer/tool %.2f (median %.2f) %s\n' \
        "$cmp_label" "$best_tool" "$median_tool" "$best_peer" "$median_peer" \
        "$(echo "$best_peer / $best_tool" | bc -l)" "$(echo "$median_peer / $median_tool" | bc -l)" "$cache_note"
}

# compare_peers LABEL TOOL-COMMAND PREPARE-COMMAND PEER-NAME PEER-COMMAND [PEER-NAME PEER-COMMAND]...
# The tool and every peer in one run: each round runs all of them, the
# order turned by one place every round, the prepare command (untimed)
# and a dropped cache before each. Prints one line per peer, as compare
# does, with the tool's times from the same rounds.
compare_peers() {
    cp_label=$1 cp_tool=$2 cp_prepare=${3:-true}
    shift 3
    cp_names= cp_count=0
    while [ $# -ge 2 ]; do
        eval "cp_name_$cp_count=\$1 cp_cmd_$cp_count=\$2 cp_times_$cp_count="
        cp_count=$((cp_count + 1))
        shift 2
    done
    cp_tool_times=
    cp_round=0
    while [ "$cp_round" -lt "$bench_rounds" ]; do
        # Positions 0..count: the tool is -1 in the turned order.
        cp_slot=0
        while [ "$cp_slot" -le "$cp_count" ]; do
            cp_side=$(( (cp_slot + cp_round) % (cp_count + 1) - 1 ))
            sh -c "$cp_prepare" > /dev/null 2>&1 || { echo "prepare failed: $cp_prepare" >&2; exit 1; }
            drop_caches
            sh -c "$warm" > /dev/null 2>&1 || true
            if [ "$cp_side" -lt 0 ]; then
                cp_tool_times="$cp_tool_times $(time_once "$cp_tool")"
            else
                eval "cp_run=\$cp_cmd_$cp_side"
                cp_t=$(time_once "$cp_run")
                eval "cp_times_$cp_side=\"\$cp_times_$cp_side $cp_t\""
            fi
            cp_slot=$((cp_slot + 1))
        done
        cp_round=$((cp_round + 1))
    done
    best_tool=$(sorted_times $cp_tool_times | head -n 1)
    median_tool=$(median_time $cp_tool_times)
    cp_side=0
    while [ "$cp_side" -lt "$cp_count" ]; do
        eval "cp_name=\$cp_name_$cp_side cp_peer_times=\$cp_times_$cp_side"
        best_peer=$(sorted_times $cp_peer_times | head -n 1)
        median_peer=$(median_time $cp_peer_times)
        printf '%-44s tool %7.3f s (median %7.3f)   peer %7.3f s (median %7.3f)   ratio peer/tool %.2f (median %.2f) %s\n' \
            "$cp_label vs $cp_name" "$best_tool" "$median_tool" "$best_peer" "$median_peer" \
            "$(echo "$best_peer / $best_tool" | bc -l)" "$(echo "$median_peer / $median_tool" | bc -l)" "$cache_note"
        cp_side=$((cp_side + 1))
    done
}

# The times given as arguments, one a line, smallest first.
sorted_times() {
    printf '%s\n' "$@" | sort -g
}

# The middle one of the times given (the mean of the two middle ones for an
# even count).
median_time() {
    sorted_times "$@" | awk '{ t[NR] = $1 } END {
        if (NR % 2) printf "%.6f\n", t[(NR + 1) / 2]; else printf "%.6f\n", (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

# A loop device over an image file in $loopdev (read-only with -r), or an
# empty $loopdev and the reason in $loop_why.
loop_attach() {
    loopdev= loop_why=
    if ! command -v losetup > /dev/null; then
        loop_why="losetup is not installed"
        return 1
    fi
    if ! loopdev=$(losetup --find --show "$@" 2>&1); then
        loop_why="losetup refused: $loopdev"
        loopdev=
        return 1
    fi
    # The kernel's largest request to the device: the drive tools read and
    # write in units of it, and a small one (a test may have left one on a
    # loop device) changes the figures.
    echo "$loopdev: largest request $(cat "/sys/block/${loopdev#/dev/}/queue/max_sectors_kb" 2> /dev/null || echo '?') KiB"
    return 0
}

# Sets the largest request the kernel sends $loopdev to $1 KiB
# (queue/max_sectors_kb); false, with the reason in $loop_why, when the
# kernel refuses. The limit outlives a detach: loop_detach sets the
# kernel's default back.
loop_limit() {
    loop_queue=/sys/block/${loopdev#/dev/}/queue
    if ! { echo "$1" > "$loop_queue/max_sectors_kb"; } 2> /dev/null ||
        [ "$(cat "$loop_queue/max_sectors_kb" 2> /dev/null)" != "$1" ]; then
        loop_why="the kernel refused a request limit of $1 KiB on $loopdev"
        return 1
    fi
    return 0
}

# The kernel's default largest request: the hardware limit, at most 1280 KiB.
loop_default_limit() {
    loop_queue=/sys/block/${loopdev#/dev/}/queue
    loop_hw=$(cat "$loop_queue/max_hw_sectors_kb" 2> /dev/null || echo 0)
    [ "$loop_hw" -gt 0 ] || return 0
    [ "$loop_hw" -le 1280 ] || loop_hw=1280
    { echo "$loop_hw" > "$loop_queue/max_sectors_kb"; } 2> /dev/null || true
}

loop_detach() {
    if [ -n "${loopdev:-}" ]; then
        loop_default_limit
        losetup -d "$loopdev" 2> /dev/null || true
    fi
    loopdev=
}
