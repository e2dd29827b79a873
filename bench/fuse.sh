#!/bin/bash
# The FUSE front end's cost: the same transfers (sequential 1 MiB writes and reads, random 4 KiB
# reads of one file) through FUSE on an unhooked NFS mount of a client host, through the NFS
# client library alone and through the kernel host's own NFS client alone from the same host, on
# the server's ext4 itself, through FUSE on a local-type (lofs) mount and on its backing
# directory.
#
#   bench/fuse.sh BUILD_DIR [SIZE_MIB [RANDOM_READS [RUNS]]]     (as root; BUILD holds fsbench,
#                                                               the hosts, disks, kernel host,
#                                                               mount and umount)
# Prints each run's figures and a table of medians with the ratios.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "fuse.sh: run as root" >&2; exit 1; }
BUILD=$(cd "${1:?build directory}" && pwd)
SIZE=${2:-256}
RAND=${3:-4000}
RUNS=${4:-3}
BIN=$BUILD/bin
WORK=$(mktemp -d /tmp/corvane-fusebench.XXXXXX)
RUN=$WORK/hosts DISKS=$WORK/disks BACK=$WORK/back
HOSTS= DISKS_MADE=
cleanup() {
    set +e
    [ -z "$HOSTS" ] || "$BIN/solhost-host" -R "$RUN" down-all >/dev/null
    [ -z "$DISKS_MADE" ] || "$BIN/solhost-disks" remove "$DISKS" >/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
host() { "$BIN/solhost-host" -R "$RUN" "$@"; }
on() { local h=$1; shift; host exec "$h" "$@"; }

"$BIN/solhost-disks" create "$DISKS" c1t0d0:$((SIZE * 4 + 512))M >/dev/null
DISKS_MADE=1
read -r _ SRV_PID _ < <(host up fsrv)
HOSTS=1
"$BIN/solhost-disks" link "$DISKS" "pid:$SRV_PID" >/dev/null
on fsrv mkfs.ext4 -q -F /dev/rdsk/c1t0d0s0
on fsrv mkdir -p /export/data
on fsrv /usr/sbin/mount -F ufs /dev/dsk/c1t0d0s0 /export/data
host nfsd fsrv /export/data
host up fcli -k >/dev/null
mkdir -p "$BACK"
on fcli mkdir -p /mnt/data /mnt/loc
on fcli /usr/sbin/mount -F nfs fsrv:/export/data /mnt/data
on fcli /usr/sbin/mount -F lofs "$BACK" /mnt/loc

declare -A ALL
measure() {   # name host fsbench-arguments...
    local name=$1 h=$2; shift 2
    local out
    out=$(on "$h" "$BIN/fsbench" "$@" "$SIZE" "$RAND")
    echo "$name: $(echo "$out" | tr '\n' ' ')"
    while read -r k v; do ALL[$name.$k]+="$v "; done <<<"$out"
}
for run in $(seq "$RUNS"); do
    echo "== run $run"
    measure fuse-nfs fcli posix /mnt/data/fuse.dat
    measure libnfs fcli nfs fsrv /export/data libnfs.dat
    measure nfsc fcli nfsc fsrv /export/data nfsc.dat
    measure ext4 fsrv posix /export/data/local.dat
    measure fuse-local fcli posix /mnt/loc/fuse.dat
    measure backing fcli posix "$BACK/plain.dat"
done
on fcli /usr/sbin/umount /mnt/data
on fcli /usr/sbin/umount /mnt/loc

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf '\n%-9s %10s %10s %10s %10s %10s %10s   %s\n' metric fuse-nfs libnfs nfsc ext4 fuse-local backing \
    'fuse-nfs/libnfs fuse-nfs/nfsc fuse-nfs/ext4 fuse-local/backing'
for k in seqwrite seqread rand4k; do
    a=$(median "${ALL[fuse-nfs.$k]}") b=$(median "${ALL[libnfs.$k]}") n=$(median "${ALL[nfsc.$k]}")
    c=$(median "${ALL[ext4.$k]}") d=$(median "${ALL[fuse-local.$k]}") e=$(median "${ALL[backing.$k]}")
    printf '%-9s %10s %10s %10s %10s %10s %10s   %.2f %.2f %.3f %.2f\n' "$k" "$a" "$b" "$n" "$c" "$d" "$e" \
        "$(echo "$a / $b" | bc -l)" "$(echo "$a / $n" | bc -l)" "$(echo "$a / $c" | bc -l)" "$(echo "$d / $e" | bc -l)"
done
echo "(MiB/s for seqwrite and seqread, reads/s for rand4k; $SIZE MiB file, $RAND random reads, median of $RUNS)"
