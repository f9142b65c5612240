#!/usr/bin/env bash
# Builds the load generator standalone (it is not part of the CMake build):
#   bench/build.sh [OUTPUT]     default OUTPUT: build-bench/loadgen (ignored by git)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/../build-bench/loadgen}"
mkdir -p "$(dirname "$out")"
exec g++ -std=c++20 -O2 -Wall -Wextra -Werror -pthread -o "$out" "$here/loadgen.cc" -lssl -lcrypto
