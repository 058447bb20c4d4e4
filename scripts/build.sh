#!/usr/bin/env bash
# Configures (once per environment) and builds the whole project into build/ with Ninja and ccache.
# Usage: scripts/build.sh <python-interpreter-of-the-venv>
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="$1"
build="${KVU_BUILD_DIR:-$repo/build}"
# ccache keys: paths under the clone are hashed relative to it and the working directory is left
# out, so a clone of the same commit in another folder (CI) rebuilds from the same cache. The
# precompiled headers need the two sloppiness settings or ccache stops caching their users.
# Set here rather than in a ccache.conf so that a fresh machine needs none.
export CCACHE_BASEDIR="$repo"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros"
# Every unit that starts from a precompiled header makes ccache hash that header (some 300 MB)
# anew, most of a warm build's time; the inode cache hashes each file once per build.
export CCACHE_INODECACHE=1
# A build made for another environment (its requirements changed, so setup.sh made a new one) is
# configured anew: its libraries would link one TensorFlow and its tests import another.
configured="$(sed -n 's/^KVU_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
if [ ! -f "$build/build.ninja" ] || [ "$configured" != "$python" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKVU_PYTHON="$python" >&2
fi
jobs="${KVU_BUILD_JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs" >&2
echo "$build"
