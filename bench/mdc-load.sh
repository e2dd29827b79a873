#!/bin/sh
# Runs corvaned with the test back-end in a private network and mount namespace and drives it
# with mdc-load. Needs root. Usage: bench/mdc-load.sh BUILD_DIR SEM(0|1) [mdc-load options]
set -eu
build=$(cd "$1" && pwd); sem=$2; shift 2
if [ "$(id -u)" != 0 ]; then echo "needs root" >&2; exit 2; fi
plug=$(mktemp -d /tmp/mdc-bench.XXXXXX)
trap 'rm -rf "$plug"' EXIT
cp "$build/lib/libmdctestfs.so" "$plug/"
unshare -n -m sh -s "$build" "$plug" "$sem" "$@" <<'INNER'
set -eu
build=$1; plug=$2; sem=$3; shift 3
mount --make-rprivate /
ip link set lo up
mount -t tmpfs tmpfs /opt
mkdir -p /opt/Corvane/lib
mount --bind "$plug" /opt/Corvane/lib
"$build/bin/corvaned" -d -l 1 -s "$sem" -f SCREEN >"$plug/corvaned.out" 2>&1 &
pid=$!
i=0
until "$build/bin/mdc-load" -c 1 -n 1 >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 50 ] || { kill $pid; echo "corvaned did not answer" >&2; exit 1; }
  sleep 0.1
done
st=0
"$build/bin/mdc-load" "$@" || st=$?
kill $pid; wait $pid 2>/dev/null || true
exit $st
INNER
