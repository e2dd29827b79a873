#!/bin/sh
# corvaned against a plain UDP echo server with the same socket layout (one socket on the SP
# port shared by 10 threads), runs interleaved, in a private network and mount namespace, on
# loopback with one sender address per load thread. Needs root.
#
#   bench/mdc-bench.sh ROUNDS SECONDS BUILD_DIR [OTHER_BUILD_DIR ...]
#
# mdc-load and udp-echo come from the first build; each build's corvaned runs with its own test
# back-end. Prints one line per run (round, case, senders, req/s, p50 us, p99 us, lost, failed)
# and then the median over the rounds of each case.
set -eu
[ "$(id -u)" = 0 ] || { echo "mdc-bench.sh: run as root" >&2; exit 2; }
rounds=$1; secs=$2; shift 2
tool=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/mdc-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
n=0
for b in "$@"; do
  n=$((n + 1))
  mkdir -p "$work/b$n/lib"
  cp "$(cd "$b" && pwd)/lib/libmdctestfs.so" "$work/b$n/lib/"
  cp "$(cd "$b" && pwd)/bin/corvaned" "$work/b$n/"
  echo "b$n = $b"
done
unshare -n -m sh -s "$tool" "$work" "$n" "$rounds" "$secs" <<'INNER' | tee "$work/runs"
set -eu
tool=$1; work=$2; builds=$3; rounds=$4; secs=$5
mount --make-rprivate /
ip link set lo up
mount -t tmpfs tmpfs /opt
mkdir -p /opt/Corvane/lib
# Waits until the server on the SP port answers, runs the load, stops the server.
measure() {  # label senders pid [mdc-load options]
  label=$1; senders=$2; pid=$3; shift 3
  i=0
  until "$tool/bin/mdc-load" -c 1 -n 1 -w 100 "$@" >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "$label: server did not answer" >&2; kill $pid; exit 1; }
    sleep 0.05
  done
  out=$("$tool/bin/mdc-load" -c "$senders" -T "$secs" "$@" || true)
  kill $pid; wait $pid 2>/dev/null || true
  echo "$out" | awk -v r="$round" -v l="$label" -v c="$senders" '
    /^senders/ { lost = $6; failed = $8 }
    /^elapsed/ { printf "run %s %s %s %.0f %.1f %.1f %s %s\n", r, l, c, $4, $7, $10, lost, failed }'
}
round=1
while [ $round -le "$rounds" ]; do
  for c in 16 64; do
    "$tool/bin/udp-echo" -t 10 -r 2097152 & measure echo $c $! -e
  done
  b=1
  while [ $b -le "$builds" ]; do
    mount --bind "$work/b$b/lib" /opt/Corvane/lib
    for cfg in "0 10 100 16" "0 10 100 64" "0 10 0 16" "0 10 0 64" "1 10 100 16" "1 1 100 16"; do
      set -- $cfg
      "$work/b$b/corvaned" -d -l 1 -f SCREEN -s $1 -t $2 -m $3 >>"$work/b$b/out" 2>&1 &
      measure "b$b:-s$1-t$2-m$3" $4 $!
    done
    umount /opt/Corvane/lib
    b=$((b + 1))
  done
  round=$((round + 1))
done
INNER
# x echo: the median rate against the echo server's median rate at the same number of senders;
# per round: the median over the rounds of each run's rate against the echo run of its round.
echo "case senders | median req/s | x echo | x echo per round | median p50 us | median p99 us | lost (sum) | failed (sum)"
awk '
  function med(s,   a, k, i, j, t) { k = split(s, a, " "); for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++)
      if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t } return a[int((k + 1) / 2)] }
  $1 == "run" && $3 == "echo" { echo[$2 " " $4] = $5 }
  $1 == "run" { key = $3 " " $4; if (!(key in rps)) order[++n] = key
    rps[key] = rps[key] " " $5; p50[key] = p50[key] " " $6; p99[key] = p99[key] " " $7
    ratio[key] = ratio[key] " " $5 / echo[$2 " " $4]; lost[key] += $8; failed[key] += $9 }
  END { for (i = 1; i <= n; i++) { k = order[i]; split(k, f, " ")
      printf "%s | %d | %.2f | %.2f | %s | %s | %d | %d\n", k, med(rps[k]), med(rps[k]) / med(rps["echo " f[2]]),
             med(ratio[k]), med(p50[k]), med(p99[k]), lost[k], failed[k] } }' "$work/runs"
