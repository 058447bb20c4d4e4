#!/usr/bin/env bash
# Sets up a fresh machine, builds the project and runs every test: C++ under ctest, Python under pytest.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="$("$repo/scripts/setup.sh" | tail -n 1)"
build="$("$repo/scripts/build.sh" "$python" | tail -n 1)"
export KVU_BUILD_DIR="$build"
jobs="${KVU_TEST_JOBS:-$(nproc)}"

status=0
echo "=== C++ tests (ctest)"
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=1
echo "=== Python tests (pytest)"
# Tests start TensorFlow processes of their own, so they run side by side in worker processes.
# Any exit but 0 fails, 5 (no test collected) included. Nothing is written into the tree.
workers="${KVU_PYTEST_WORKERS:-$(nproc)}"
# The slowest tests are listed at the end, to see where the run's time goes as the suite grows.
PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -q -p no:cacheprovider -n "$workers" \
  --durations=30 "$repo/tests/python" || status=1
exit $status
