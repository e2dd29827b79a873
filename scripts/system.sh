# The whole system's hosts, for scripts that source this file (scripts/demo, bench/system.sh):
# a server with its ufs slice, corvaneufsmod, corvaned and ganesha.nfsd, and client hosts with
# corvanefsmod, the NFS mount on /mnt/data and corvanefs. Nothing is fused here.
#
# Before the calls: BIN (the build's bin), BUILD, RUN (the hosts' run directory) and DISKS (the
# disk set's directory) are set. The caller's trap calls sys_down, which removes only what these
# functions made (SYS_HOSTS_UP, SYS_DISKS_MADE).
SYS_HOSTS_UP= SYS_DISKS_MADE=

host() { "$BIN/solhost-host" -R "$RUN" "$@"; }
on() { local h=$1; shift; host exec "$h" "$@"; }

# sys_disks SPEC: the shared disk set (solhost-disks create syntax).
sys_disks() {
    "$BIN/solhost-disks" create "$DISKS" "$@" >/dev/null
    SYS_DISKS_MADE=1
}

# sys_server NAME: the server host; SERVER_PID and SERVER_ADDR tell where it runs.
sys_server() {
    local s=$1
    SYS_HOSTS_UP=1
    read -r _ SERVER_PID SERVER_ADDR < <(host up "$s" -k)
    "$BIN/solhost-disks" link "$DISKS" "pid:$SERVER_PID" >/dev/null
    on "$s" mkfs.ext4 -q -F /dev/rdsk/c1t0d0s0
    on "$s" mkdir -p /export/data /opt/Corvane/lib
    on "$s" /usr/sbin/mount -F ufs /dev/dsk/c1t0d0s0 /export/data
    on "$s" /usr/sbin/modload "$BUILD/lib/corvaneufsmod.so"
    on "$s" cp "$BUILD/lib/libvolmap.so" /opt/Corvane/lib/
    on "$s" "$BIN/corvaned" -l 3 -f /var/adm/corvaned.log    # goes into the background
    host nfsd "$s" /export/data
    on "$s" mkdir -m 0777 /export/data/bench
}

# sys_client NAME SERVER: a client host with its driver, the NFS mount of SERVER:/export/data on
# /mnt/data and its client daemon; CLIENT_PID and CLIENT_ADDR tell where it runs.
sys_client() {
    local c=$1 s=$2
    SYS_HOSTS_UP=1
    read -r _ CLIENT_PID CLIENT_ADDR < <(host up "$c" -k)
    "$BIN/solhost-disks" link "$DISKS" "pid:$CLIENT_PID" >/dev/null
    on "$c" mkdir -p /mnt/data /opt/Corvane
    on "$c" ln -s "$BIN/Corvaneconfig" /opt/Corvane/Corvaneconfig
    on "$c" /usr/sbin/modload "$BUILD/lib/corvanefsmod.so"
    on "$c" /usr/sbin/mount -F nfs "$s":/export/data /mnt/data
    on "$c" "$BIN/corvanefs" -l 3 -f /var/adm/corvanefs.log    # goes into the background
    for _ in $(seq 50); do
        [ -e "/proc/$CLIENT_PID/root/opt/Corvane/corvanefs.lock" ] && break
        sleep 0.1
    done
}

# sys_down CLIENT...: the clients' mounts, then every host with all its processes, NFS and FUSE
# mounts and kernel host, then the disk set's loop devices and image.
sys_down() {
    local c
    if [ -n "$SYS_HOSTS_UP" ]; then
        for c in "$@"; do
            on "$c" /usr/sbin/umount /mnt/data >/dev/null 2>&1
        done
        host down-all >/dev/null 2>&1
    fi
    [ -z "$SYS_DISKS_MADE" ] || "$BIN/solhost-disks" remove "$DISKS" >/dev/null
    SYS_HOSTS_UP= SYS_DISKS_MADE=
}
