#!/bin/bash
# The whole system's I/O against NFS and the raw disk: a server and one client host as the demo
# makes them, and on the client, in turns, the same transfers on three targets:
#   fused  /mnt/data/bench/*.dat with /mnt/data fused (FUSE, the kernel host, the driver's hooks,
#          the client core, the disk's raw vnode);
#   nfs    the same files with the same mount unfused (Corvaneconfig UNFUSE /mnt/data): FUSE,
#          the kernel host, the nfs type, ganesha.nfsd, the server's ext4;
#   raw    the disk's spare slice /dev/rdsk/c1t0d0s1, O_DIRECT.
# Each repetition runs every pass on the three targets in a row (their order turned by one each
# repetition):
#   fio (psync, O_DIRECT) on an existing file (overwrites): 1 MiB sequential write and read,
#   4 KiB random read and write for RAND_S seconds each;
#   iobench -b 1m -d 1: a new file written (removed and made again, with its ramp) and read back;
#   the last new file is read once more at the end with the ramp checked.
# The table holds the medians of the figures and of each repetition's ratios fused/raw and
# fused/nfs.
#
#   bench/system.sh BUILD_DIR [REPS [SIZE_MIB [RAND_S]]]     (as root; defaults 5 256 5)
#   or: cmake --build BUILD --target system_bench
# PERF=DIR also records the client's kernel host with perf (perf record -g) during the last
# repetition's fused reads, into DIR/{seqread,randread}.data with a report beside each (perf slows
# those passes: take the figures from a run without it).
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "system.sh: run as root (loop devices, mounts, namespaces)" >&2; exit 1; }
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:?build directory}" && pwd)
REPS=${2:-5}
SIZE=${3:-256}
RAND_S=${4:-5}
BIN=$BUILD/bin
WORK=$(mktemp -d /tmp/corvane-sysbench.XXXXXX)
RUN=$WORK/hosts DISKS=$WORK/disks
. "$SRC/scripts/system.sh"
cleanup() {
    local rc=$?
    set +e
    sys_down sbcli
    rm -rf "$WORK"
    [ "$rc" = 0 ] || echo "system.sh: torn down after a failure" >&2
}
trap cleanup EXIT
cfg() { on sbcli "$BIN/Corvaneconfig" "$@" | tr -d '\n'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# s0 holds the fio file, iobench's new file and ext4's own; s1 the raw target.
S0=$((SIZE * 2 + 256)) S1=$((SIZE + 16))
sys_disks "c1t0d0:$((S0 + S1 + 2))M:s0=2048+$((S0 * 2048)):s1=$((2048 + S0 * 2048))+0"
sys_server sbsrv
sys_client sbcli sbsrv
cfg FUSE /mnt/data >/dev/null || { echo "system.sh: FUSE /mnt/data failed" >&2; exit 1; }
# The client's kernel host: the solhost-kernel process in the client's pid namespace.
HPID=$(host pid sbcli) KPID=
for p in $(pgrep -x solhost-kernel); do
    [ "$(readlink "/proc/$p/ns/pid")" = "$(readlink "/proc/$HPID/ns/pid")" ] && KPID=$p
done
[ -n "$KPID" ] || { echo "system.sh: no kernel host in sbcli" >&2; exit 1; }

FIO_FILE=/mnt/data/bench/fio.dat NEW_FILE=/mnt/data/bench/new.dat RAW=/dev/rdsk/c1t0d0s1
# The overwritten file is written once, fused, before the runs.
on sbcli fio --name=lay --filename="$FIO_FILE" --rw=write --bs=1m --size="${SIZE}m" --direct=1 \
    --ioengine=psync --fallocate=none --output=/dev/null
IFS='|' read -r FW _ <<<"$(cfg STATS)"
[ "${FW:-0}" != 0 ] || { echo "system.sh: the file was not written through the fused path" >&2; exit 1; }

declare -A ALL
add() { ALL[$1]+="$2 "; }
last() { local v=(${ALL[$1]}); echo "${v[-1]}"; }
# fio PASS TARGET FILE RW BS [time]: one fio job; MiB/s for 1 MiB, IOPS for 4 KiB.
fiopass() {
    local pass=$1 t=$2 f=$3 rw=$4 bs=$5 timed=${6:-} out
    local args=(--name="$pass" --filename="$f" --rw="$rw" --bs="$bs" --size="${SIZE}m" --direct=1
                --ioengine=psync --fallocate=none --randrepeat=0 --output-format=terse)
    [ -z "$timed" ] || args+=(--runtime="$RAND_S" --time_based)
    out=$(on sbcli fio "${args[@]}") || { echo "system.sh: fio $pass on $t failed" >&2; exit 1; }
    local r w
    r=$(awk -F';' '{print ($7 / 1024) " " $8}' <<<"$out")
    w=$(awk -F';' '{print ($48 / 1024) " " $49}' <<<"$out")
    case $rw in
    read) add "$pass.$t" "${r% *}" ;;
    write) add "$pass.$t" "${w% *}" ;;
    randread) add "$pass.$t" "${r#* }" ;;
    randwrite) add "$pass.$t" "${w#* }" ;;
    esac
}
# iobench PASS TARGET FILE ARGS...: MiB/s; a pass that moved less than SIZE or mismatched fails.
iobpass() {
    local pass=$1 t=$2 f=$3; shift 3
    on sbcli "$BIN/iobench" -b 1m -s "${SIZE}m" -d 1 "$@" "$f" >"$WORK/iob.out" 2>&1 || true
    if grep -q 'Mismatch\|Failed\|failed' "$WORK/iob.out" ||
       ! grep -Eq "^	(wrote|read)	.*:	$SIZE MBs" "$WORK/iob.out"; then
        cat "$WORK/iob.out" >&2
        echo "system.sh: iobench $pass on $t failed" >&2
        exit 1
    fi
    add "$pass.$t" "$(grep -Eo 'MB/s:[0-9.]+' "$WORK/iob.out" | tail -1 | cut -d: -f2)"
}
# The target's mount state: fused for fused, unfused for nfs.
fused=1
target() {
    case $1 in
    fused) [ "$fused" = 1 ] || { cfg FUSE /mnt/data >/dev/null; fused=1; } ;;
    nfs) [ "$fused" = 0 ] || { cfg UNFUSE /mnt/data >/dev/null; fused=0; } ;;
    esac
}
perfwrap() {   # NAME CMD...: CMD, under perf record of the kernel host when PERF is set
    local name=$1; shift
    if [ -z "${PERF:-}" ] || [ "$rep" != "$REPS" ] || [ "$t" != fused ]; then
        "$@"
        return
    fi
    mkdir -p "$PERF"
    perf record -q -g -p "$KPID" -o "$PERF/$name.data" >/dev/null 2>&1 &
    local p=$!
    sleep 0.5
    "$@"
    kill -INT "$p"
    wait "$p" || true
    perf report -i "$PERF/$name.data" --no-children --percent-limit 1 --stdio >"$PERF/$name.txt" 2>/dev/null || true
}
pass() {   # PASS TARGET
    local p=$1 t=$2 f=$FIO_FILE n=$NEW_FILE rm=1
    [ "$t" != raw ] || { f=$RAW n=$RAW rm=0; }
    target "$t"
    case $p in
    seqwrite) fiopass seqwrite "$t" "$f" write 1m ;;
    seqread) perfwrap seqread fiopass seqread "$t" "$f" read 1m ;;
    randread) perfwrap randread fiopass randread "$t" "$f" randread 4k timed ;;
    randwrite) fiopass randwrite "$t" "$f" randwrite 4k timed ;;
    newwrite) iobpass newwrite "$t" "$n" -o w -r "$rm" -v - ;;
    newread) iobpass newread "$t" "$n" -o r ;;
    esac
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf (b > 0 ? "%.2f" : "-"), a / b}'; }
PASSES=(seqwrite seqread randread randwrite newwrite newread)
TARGETS=(fused nfs raw)
for rep in $(seq "$REPS"); do
    order=()
    for i in 0 1 2; do order+=("${TARGETS[$(((i + rep - 1) % 3))]}"); done
    echo "== repetition $rep (${order[*]}), load $(load)"
    # Each pass on the three targets in a row, so that the ratios of one repetition compare
    # figures taken seconds apart.
    for p in "${PASSES[@]}"; do
        for t in "${order[@]}"; do
            pass "$p" "$t"
        done
        f=$(last "$p.fused")
        add "$p.fr" "$(ratio "$f" "$(last "$p.raw")")"
        add "$p.fn" "$(ratio "$f" "$(last "$p.nfs")")"
    done
done
# The timed reads do not look at the bytes (the ramp check costs more than the transfer): the
# last new file is read once more fused, checked against iobench's ramp.
target fused
iobpass check fused "$NEW_FILE" -o r -v -
on sbcli rm -f "$FIO_FILE" "$NEW_FILE"
S=$(cfg STATS)

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo
echo "| pass | unit | fused | nfs | raw | fused/raw | fused/nfs |"
echo "|---|---|---:|---:|---:|---:|---:|"
for p in "${PASSES[@]}"; do
    case $p in
    rand*) unit=IOPS ;;
    *) unit=MiB/s ;;
    esac
    tool=fio
    case $p in new*) tool=iobench ;; esac
    printf '| %s (%s) | %s | %.0f | %.0f | %.0f | %s | %s |\n' "$p" "$tool" "$unit" "$(median "${ALL[$p.fused]}")" \
        "$(median "${ALL[$p.nfs]}")" "$(median "${ALL[$p.raw]}")" "$(median "${ALL[$p.fr]}")" "$(median "${ALL[$p.fn]}")"
done
echo
for p in "${PASSES[@]}"; do
    printf '%-10s fused: %s| nfs: %s| raw: %s| fused/raw: %s| fused/nfs: %s\n' "$p" "${ALL[$p.fused]}" \
        "${ALL[$p.nfs]}" "${ALL[$p.raw]}" "${ALL[$p.fr]}" "${ALL[$p.fn]}"
done
echo "(medians of $REPS, the ratios of each repetition's own figures; $SIZE MiB files, random passes $RAND_S s each; load at the end $(load))"
echo "client driver counters (fused writes|reads|cached writes|reads|unfused writes|reads): $S"
