#!/usr/bin/env bash
# Measures a long recording of the test devices end to end: test:pattern at 1920x1080 and 30
# fps with test:tone, through capture-record, pinned to two cores. It must keep up: no
# picture skipped, and the file as long as asked within one frame. It reports CPU seconds per
# recorded second and peak memory, for a short and a long recording, to show that memory
# does not grow with the length.
#   bench/record/record-benchmark.sh [BUILD_DIR] [SHORT_SECONDS] [LONG_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/default}
short=${2:-20}
long=${3:-60}
cores=${CORES:-0,1}
recorder="$build/host/capture-record"
[ -x "$recorder" ] || { echo "no $recorder: build first (cmake --build --preset default)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {
  local seconds=$1 output="$work/bench-$1"
  /usr/bin/time -f '%U %S %M' -o "$work/time" \
    taskset -c "$cores" "$recorder" --size 1920x1080 --rate 30 --duration "$seconds" --output "$output" -v 1 \
    >"$work/path" 2>"$work/log"
  local file; file=$(cat "$work/path")
  local user system peak; read -r user system peak <"$work/time"
  local duration frames
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")
  frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$file")
  local skipped; skipped=$(grep -o 'video: [0-9]* frames, [0-9]* skipped' "$work/log" | awk '{print $4}')
  # The pattern reports the pictures it generated too late itself; the rest were dropped from
  # a full queue because the encoder fell behind.
  local late; late=$(grep -o '[0-9]* of [0-9]* pictures skipped: generated too late' "$work/log" | awk '{print $1}' || true)
  late=${late:-0}
  set +e
  awk -v s="$seconds" -v u="$user" -v y="$system" -v m="$peak" -v d="$duration" -v f="$frames" -v k="$skipped" \
      -v l="$late" 'BEGIN {
    printf "%3d s: %.3f CPU s per recorded s (user %.1f s, system %.1f s), peak memory %.1f MiB, duration %.3f s, %d pictures, %s skipped (%s generated too late)\n",
           s, (u + y) / d, u, y, m / 1024, d, f, k, l
    frame = 1 / 30
    if (k != 0) { print "  FAIL: pictures were skipped: it did not keep up"; exit 1 }
    if (d < s - frame || d > s + frame) { print "  FAIL: duration is not within one frame of the length asked for"; exit 1 }
  }'
  local verdict=$?
  set -e
  if [ $verdict -ne 0 ]; then
    for stream in v a; do
      echo "  $stream: first and last packet at" $(ffprobe -v error -select_streams $stream -show_entries packet=pts_time \
        -of csv=p=0 "$file" | sort -n | sed -n '1p;$p')
    done
  fi
  rm -f "$file"
  return $verdict
}

echo "capture-record, test:pattern 1920x1080 at 30 fps with test:tone, on cores $cores"
status=0
measure "$short" || status=1
measure "$long" || status=1
exit $status
