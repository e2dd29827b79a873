#!/bin/bash
# GetInitialMap round trips against corvaned with libvolmap, for a 1 GiB contiguous file and a
# fragmented one, and the first map of sparse files (their holes are allocated), on a loop disk in
# a server host of its own (network, mount and pid namespaces).
#
#   bench/getmap.sh BUILD_DIR [ROUNDS]      (as root; the build holds corvaned, volmap,
#                                           solhost-kernel, corvaneufsmod, solhost-nm,
#                                           solhost-mount, solhost-modload, volmap-getmap)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "getmap.sh: run as root" >&2; exit 1; }
BUILD=$(cd "${1:?build directory}" && pwd)
ROUNDS=${2:-100}
WORK=$(mktemp -d /tmp/corvane-getmap.XXXXXX)
ROOT=$WORK/root
WHOLE= SLICE= SERVER= UNSHARE=
cleanup() {
    set +e
    [ -z "$SERVER" ] || kill -9 "$SERVER" 2>/dev/null
    [ -z "$UNSHARE" ] || wait "$UNSHARE" 2>/dev/null
    for _ in $(seq 20); do
        [ -z "$SLICE" ] || losetup -d "$SLICE" 2>/dev/null && SLICE=
        [ -z "$SLICE" ] && break
        sleep 0.2
    done
    [ -z "$WHOLE" ] || losetup -d "$WHOLE"
    rm -rf "$WORK"
}
trap cleanup EXIT

truncate -s 2G "$WORK/disk.img"
WHOLE=$(losetup -f --show "$WORK/disk.img")
SLICE=$(losetup -f --show -o $((2048 * 512)) "$WORK/disk.img")
mkfs.ext4 -q -F -m 0 "$SLICE"
mkdir -p "$ROOT/etc" "$ROOT/dev/rdsk" "$ROOT/usr/ccs/bin" "$WORK/mnt"
ln -s "$WHOLE" "$ROOT/dev/rdsk/c1t0d0s2"
ln -s "$SLICE" "$ROOT/dev/rdsk/c1t0d0s6"
ln -s "$BUILD/bin/solhost-nm" "$ROOT/usr/ccs/bin/nm"
export SOLHOST_ROOT=$ROOT
unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc bash -c '
    set -e
    # Copies of other programs'"'"' scratch mounts would keep their disks busy.
    awk '"'"'$2 ~ "^/tmp/" {print $2}'"'"' /proc/self/mounts | sort -r | while read -r m; do
        case "$m" in "$2"*) ;; *) umount -l "$m" 2>/dev/null || true;; esac
    done
    ip link set lo up
    "$0/bin/solhost-mount" -F ufs "$1" "$2/mnt"
    mkdir -p /opt/Corvane
    mount -t tmpfs -o size=16m tmpfs /opt/Corvane
    mkdir /opt/Corvane/lib
    cp "$0/lib/libvolmap.so" /opt/Corvane/lib/
    "$0/bin/solhost-kernel" -b -r "$SOLHOST_ROOT" >/dev/null
    "$0/bin/solhost-modload" "$0/lib/corvaneufsmod.so"
    "$0/bin/corvaned" -d -f "$2/corvaned.log" &
    touch "$2/ready"
    wait
' "$BUILD" "$SLICE" "$WORK" 2>"$WORK/server.err" &
UNSHARE=$!
for _ in $(seq 100); do [ -f "$WORK/ready" ] && break; sleep 0.1; done
[ -f "$WORK/ready" ] || { cat "$WORK/server.err" >&2; exit 1; }
SERVER=$(pgrep -P "$UNSHARE" | head -1)
inserver() { nsenter -t "$SERVER" -n -m "$@"; }
MNT=$WORK/mnt

# 1 GiB written in one go: the allocator gives it a few large extents.
inserver dd if=/dev/zero of="$MNT/contig" bs=4M count=256 conv=fsync status=none
echo "kernel $(uname -r), $(nproc) CPUs; $ROUNDS round trips each, over the server's loopback"
# Sparse files: the first map of each allocates its hole (zeros written, then synced) inside the
# back-end's lock; later maps find nothing to allocate. Each is mapped once and removed again
# before the fragmented file fills the file system. For comparison, the same zeros written once.
for run in 40:3 256:3; do
    size=${run%:*}
    for _ in $(seq "${run#*:}"); do
        inserver truncate -s ${size}M "$MNT/sparse$size"
        inserver "$BUILD/bin/volmap-getmap" -n 1 -t 600000 "$MNT" "/sparse$size"
        inserver rm "$MNT/sparse$size"
    done
    inserver bash -c "sync; s=\$(date +%s%N)
        dd if=/dev/zero of=$MNT/zeros$size bs=1M count=$size conv=fsync status=none
        echo \"zeros$size: $size MiB written with dd and synced in \$(( (\$(date +%s%N) - s) / 1000000 )) ms\"
        rm $MNT/zeros$size"
done
sync
# A fragmented file: the file system is filled with 16 KiB files and a filler, every other small
# file is removed, and the file is written into the 16 KiB gaps that leaves.
inserver bash -c "set -e
    mkdir $MNT/small
    for i in \$(seq 0 4095); do head -c 16384 /dev/urandom > $MNT/small/\$i; done
    sync
    avail=\$(df --output=avail -B1 $MNT | tail -1)
    fallocate -l \$((avail - 4 * 1048576)) $MNT/filler
    for i in \$(seq 0 2 4095); do rm $MNT/small/\$i; done
    sync
    head -c 33554432 /dev/urandom > $MNT/frag
    sync"
sleep 0.5
for f in contig frag; do
    inserver "$BUILD/bin/volmap-getmap" -n "$ROUNDS" "$MNT" "/$f"
done
