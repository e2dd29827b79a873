#!/bin/bash
# The fused data path against pread/pwrite on the same member files (bench/fsfpath.md).
#
#   bench/fsfpath.sh BUILD_DIR [MiB]     (the build holds fsfpath-bench)
set -euo pipefail
BUILD=$(cd "${1:?build directory}" && pwd)
MIB=${2:-256}
WORK=$(mktemp -d /tmp/corvane-fsfpath.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
echo "kernel $(uname -r), $(nproc) CPUs, $(df -T /tmp | awk 'NR==2 {print $2}') in /tmp"
"$BUILD/bin/fsfpath-bench" "$WORK" "$MIB"
