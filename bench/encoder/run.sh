#!/usr/bin/env bash
# The encoder's figures: 600 frames through the Encoder and through FFmpeg's command-line
# tool, pinned to two cores and on all cores, in one run each; then the peak memory of the
# Encoder for 600 and for 3000 frames, each in a process of its own (a process's peak only
# grows).
#   bench/encoder/run.sh [path of bench_encoder]
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=${1:-build/default/bench/encoder/bench_encoder}

echo "== 600 frames, pinned to cores 0 and 1"
taskset -c 0,1 "$bench" --benchmark_filter='/600/' --benchmark_counters_tabular=true
echo "== 600 frames, all $(nproc) cores"
"$bench" --benchmark_filter='/600/' --benchmark_counters_tabular=true
for frames in 600 3000; do
  echo "== peak memory, $frames frames"
  "$bench" --benchmark_filter="BM_EncoderH264Matroska/$frames/" --benchmark_counters_tabular=true
done
