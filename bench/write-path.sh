#!/bin/bash
# Fused writes against NFS and the raw disk: a server host and one fused client host as in
# scripts/demo, on a disk of its own. Each pass runs ROUNDS times; the figures are MB/s.
#
#   bench/write-path.sh BUILD_DIR [ROUNDS] [SIZE_MIB]     (as root; fio installed)
#
# Passes, all O_DIRECT from the client host:
#   new      iobench -o w -b 1m -s SIZE: a new file each round (removed, created again)
#   over     fio write 1 MiB over the same file in place
#   rand4k   fio randwrite 4 KiB, 5 s, over the same file
# each on the fused file, on a file excluded from fusing (-nfs) and on the disk's spare slice (-raw).
# PERF=1 records the client's kernel host during one more new-file pass into $PERFDIR.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "write-path.sh: run as root" >&2; exit 1; }
BUILD=$(cd "${1:?build directory}" && pwd)
ROUNDS=${2:-3}
SIZE=${3:-256}
BIN=$BUILD/bin
WORK=$(mktemp -d /tmp/corvane-wpath.XXXXXX)
RUN=$WORK/hosts DISKS=$WORK/disks
HOSTS_UP= DISKS_MADE=
host() { "$BIN/solhost-host" -R "$RUN" "$@"; }
on() { local h=$1; shift; host exec "$h" "$@"; }
cleanup() {
    set +e
    if [ -n "$HOSTS_UP" ]; then
        for h in server client1; do
            pid=$(host pid "$h" 2>/dev/null) || continue
            mkdir -p "${LOGDIR:-/tmp/wperf/logs}"
            for f in /proc/"$pid"/root/var/adm/*; do [ -f "$f" ] && cp "$f" "${LOGDIR:-/tmp/wperf/logs}/$h.$(basename "$f")"; done
        done
        on client1 /usr/sbin/umount /mnt/data >/dev/null 2>&1
        host down-all >/dev/null 2>&1
    fi
    [ -z "$DISKS_MADE" ] || "$BIN/solhost-disks" remove "$DISKS" >/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

"$BIN/solhost-disks" create "$DISKS" c1t0d0:2048M:s0=2048+2621440:s1=2623488+0 >/dev/null
DISKS_MADE=1
HOSTS_UP=1
read -r _ SERVER_PID SERVER_ADDR < <(host up server -k)
"$BIN/solhost-disks" link "$DISKS" "pid:$SERVER_PID" >/dev/null
on server mkfs.ext4 -q -F -m 0 /dev/rdsk/c1t0d0s0
on server mkdir -p /export/data /opt/Corvane/lib
on server /usr/sbin/mount -F ufs /dev/dsk/c1t0d0s0 /export/data
on server /usr/sbin/modload "$BUILD/lib/corvaneufsmod.so"
on server cp "$BUILD/lib/libvolmap.so" /opt/Corvane/lib/
on server "$BIN/corvaned" -l "${MDCLOG:-3}" -f /var/adm/corvaned.log
host nfsd server /export/data
on server mkdir -m 0777 /export/data/bench
read -r _ CPID _ < <(host up client1 -k)
"$BIN/solhost-disks" link "$DISKS" "pid:$CPID" >/dev/null
on client1 mkdir -p /mnt/data /opt/Corvane
on client1 ln -s "$BIN/Corvaneconfig" /opt/Corvane/Corvaneconfig
on client1 /usr/sbin/modload "$BUILD/lib/corvanefsmod.so"
on client1 /usr/sbin/mount -F nfs server:/export/data /mnt/data
on client1 "$BIN/corvanefs" -l 3 -f /var/adm/corvanefs.log
for _ in $(seq 50); do [ -e "/proc/$CPID/root/opt/Corvane/corvanefs.lock" ] && break; sleep 0.1; done
on client1 "$BIN/Corvaneconfig" FUSE /mnt/data >/dev/null
on client1 "$BIN/Corvaneconfig" EXCLUDE nfs-only + + + >/dev/null
KPID=$(host kernel client1 2>/dev/null || true)

iob() {
    on client1 "$BIN/iobench" -b 1m -s "${SIZE}m" -d 1 "$@" >"$WORK/iob.out" 2>&1 || true
    grep -q 'Mismatch\|Failed\|failed' "$WORK/iob.out" && { cat "$WORK/iob.out" >&2; echo FAIL; return; }
    grep -Eo 'MB/s:[0-9.]+' "$WORK/iob.out" | tail -1 | cut -d: -f2
}
# fio RW BS FILE [ARGS...]: MiB/s written by one fio job with O_DIRECT and psync.
fior() {
    local rw=$1 bs=$2 f=$3; shift 3
    on client1 fio --name=w --filename="$f" --rw="$rw" --bs="$bs" --direct=1 --ioengine=psync \
        --size="${SIZE}m" --randrepeat=0 --output-format=terse --terse-version=3 "$@" 2>/dev/null |
        awk -F';' '{printf "%.1f\n", $48/1024}'
}
F=/mnt/data/bench/w.dat N=/mnt/data/bench/nfs-only.dat R=/dev/rdsk/c1t0d0s1
if [ -n "${HOLD:-}" ]; then
    # Kept up for looking at: RUNDIR and BUILD for solhost-host; the set goes when $HOLD exists.
    echo "held: solhost-host -R $RUN ...; touch $HOLD to end"
    while [ ! -e "$HOLD" ]; do sleep 1; done
    exit 0
fi
printf 'pass\tround\tMB/s\n'
for i in $(seq "$ROUNDS"); do
    printf 'new\t%s\t%s\n' "$i" "$(iob -o w "$F")"
    printf 'new-nfs\t%s\t%s\n' "$i" "$(iob -o w "$N")"
    printf 'new-raw\t%s\t%s\n' "$i" "$(iob -o w -r 0 "$R")"
    printf 'over\t%s\t%s\n' "$i" "$(fior write 1m "$F")"
    printf 'over-nfs\t%s\t%s\n' "$i" "$(fior write 1m "$N")"
    printf 'over-raw\t%s\t%s\n' "$i" "$(fior write 1m "$R")"
    printf 'rand4k\t%s\t%s\n' "$i" "$(fior randwrite 4k "$F" --runtime=5 --time_based)"
    printf 'rand4k-nfs\t%s\t%s\n' "$i" "$(fior randwrite 4k "$N" --runtime=5 --time_based)"
    printf 'rand4k-raw\t%s\t%s\n' "$i" "$(fior randwrite 4k "$R" --runtime=5 --time_based)"
done
on client1 "$BIN/Corvaneconfig" STATS | tr -d '\n' | sed 's/^/# stats /'; echo
on client1 "$BIN/Corvaneconfig" VSTATS | sed 's/^/# /'
if [ -n "${PERF:-}" ]; then
    PERFDIR=${PERFDIR:-/tmp/wperf}
    on client1 rm -f "$F"
    perf record -g -o "$PERFDIR/client.data" -p "$KPID" -- sleep 60 >/dev/null 2>&1 & PP=$!
    SK=$(host kernel server 2>/dev/null || true)
    perf record -g -o "$PERFDIR/server.data" -p "$SK,$(pgrep -f "$BIN/corvaned" | tr '\n' ',' | sed 's/,$//')" -- sleep 60 >/dev/null 2>&1 & PS=$!
    sleep 1
    printf 'new(perf)\t%s\n' "$(iob -o w "$F")"
    printf 'over(perf)\t%s\n' "$(fior write 1m "$F")"
    kill -INT $PP $PS; wait $PP $PS 2>/dev/null || true
fi
