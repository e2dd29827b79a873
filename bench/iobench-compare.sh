#!/usr/bin/env bash
# Compares iobench's throughput with fio and dd for the same transfers: 1 MiB records, direct I/O,
# 1 GiB per pass, on a file in /tmp and on a loop device (direct I/O to its backing file).
# Usage (root, after a build): bench/iobench-compare.sh [build-dir]   Needs: apt-get install fio
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$top/build/default}/bin/iobench
[ -x "$bin" ] || { echo "no $bin: build first (cmake --preset default && cmake --build --preset default)"; exit 1; }
command -v fio >/dev/null || { echo "fio is missing: apt-get install fio"; exit 1; }
work=$(mktemp -d /tmp/iobench-compare.XXXXXX)
loop=""
cleanup() { [ -n "$loop" ] && losetup -d "$loop"; rm -rf "$work"; }
trap cleanup EXIT
runs=${RUNS:-3}

# MiB/s of one command's output, by tool.
iob_rate() { "$bin" "$@" | awk -F'MB/s:' '/MB\/s:/ {gsub(/ /,"",$2); print $2; exit}'; }
fio_rate() { fio --output-format=terse --terse-version=3 "$@" | awk -F';' '{ if ($7>0) print $7/1024; else print $48/1024 }'; }
dd_rate() { dd "$@" 2>&1 | awk '/copied/ { for (i=1;i<=NF;i++) if ($i ~ /^s,$/) t=$(i-1); print 1024/t }'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

measure() { # label target
  local label=$1 t=$2 i
  local iw ir fw fr dw dr
  local rflag=()
  [ -b "$t" ] && rflag=(-r 0)
  for i in $(seq "$runs"); do
    iw+="$(iob_rate -o w -b 1m -s 1g -d 1 "${rflag[@]}" "$t")"$'\n'
    ir+="$(iob_rate -o r -b 1m -s 1g -d 1 "$t")"$'\n'
    fw+="$(fio_rate --name=w --filename="$t" --rw=write --bs=1m --size=1g --direct=1 --ioengine=psync)"$'\n'
    fr+="$(fio_rate --name=r --filename="$t" --rw=read --bs=1m --size=1g --direct=1 --ioengine=psync)"$'\n'
    dw+="$(dd_rate if=/dev/zero of="$t" bs=1M count=1024 oflag=direct conv=notrunc)"$'\n'
    dr+="$(dd_rate if="$t" of=/dev/null bs=1M count=1024 iflag=direct)"$'\n'
  done
  printf '%-12s %-6s iobench %8.1f  fio %8.1f  dd %8.1f MiB/s\n' "$label" write \
    "$(median <<<"$iw")" "$(median <<<"$fw")" "$(median <<<"$dw")"
  printf '%-12s %-6s iobench %8.1f  fio %8.1f  dd %8.1f MiB/s\n' "$label" read \
    "$(median <<<"$ir")" "$(median <<<"$fr")" "$(median <<<"$dr")"
}

measure "/tmp file" "$work/file"
truncate -s 1100M "$work/disk.img"
loop=$(losetup -f --show --direct-io=on "$work/disk.img")
measure "loop device" "$loop"
