#!/usr/bin/env bash
# Installs what is needed, checks that every include points down the layers, builds, and runs
# every test: the unit tests in a normal build, the threaded tests under ThreadSanitizer, and
# the fuzz targets briefly under ASan+UBSan.
#   scripts/test.sh            everything
#   scripts/test.sh default    one configuration (default, tsan or asan)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-layers.sh

jobs=$(nproc)
configurations=("${@:-default tsan asan}")
read -r -a configurations <<<"${configurations[*]}"

for preset in "${configurations[@]}"; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = asan ]; then
    echo "== asan: fuzz"
    for fuzzer in build/asan/fuzz/fuzz_*; do
      [ -x "$fuzzer" ] || continue
      corpus=$(mktemp -d)
      "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
      rm -rf "$corpus"
    done
  fi
done
