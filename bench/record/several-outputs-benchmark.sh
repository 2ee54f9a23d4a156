#!/usr/bin/env bash
# What a second output costs: one 1920x1080 30 fps capture of test:pattern with test:tone into
# two files at once (MKV with H.264 and AAC, and MP3), against two separate recordings of the
# same (one into each file, both running at once), and against ffmpeg's tool writing the same
# two files from its own test sources (testsrc2, two sines) with the same encoder settings, in
# real time (-re). Everything is pinned to two cores. For each: CPU seconds per recorded
# second (user + system, of every process together) and peak memory (of the processes
# together: the sum of their peaks), from /usr/bin/time.
#   bench/record/several-outputs-benchmark.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/default}
seconds=${2:-20}
cores=${CORES:-0,1}
recorder="$build/host/capture-record"
[ -x "$recorder" ] || { echo "no $recorder: build first (cmake --build --preset default)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

capture=(--size 1920x1080 --rate 30 --duration "$seconds")

# timed NAME COMMAND...: runs COMMAND pinned, its figures into $work/NAME.time.
timed() {
  local name=$1
  shift
  /usr/bin/time -f '%U %S %M' -o "$work/$name.time" taskset -c "$cores" "$@" >"$work/$name.out" 2>"$work/$name.log"
}

# report LABEL NAME...: the figures of the runs NAME... together, against the files' length.
report() {
  local label=$1
  shift
  local user=0 system=0 peak=0 u s m
  local logs=()
  for name in "$@"; do
    logs+=("$work/$name.log")
    read -r u s m <"$work/$name.time"
    user=$(awk -v a="$user" -v b="$u" 'BEGIN { print a + b }')
    system=$(awk -v a="$system" -v b="$s" 'BEGIN { print a + b }')
    peak=$((peak + m))
  done
  # Pictures capture-record dropped because an encoder fell behind (ffmpeg's tool drops none:
  # its sources wait for it).
  local skipped
  skipped=$(cat "${logs[@]}" | awk '/video: [0-9]+ frames, [0-9]+ skipped/ { n += $4 } END { print n + 0 }')
  local mkv mp3
  mkv=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/$label.mkv")
  mp3=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/$label.mp3")
  awk -v l="$label" -v u="$user" -v y="$system" -v m="$peak" -v s="$seconds" -v a="$mkv" -v b="$mp3" -v k="$skipped" 'BEGIN {
    printf "%-9s %.3f CPU s per recorded s (user %.1f s, system %.1f s), peak memory %.1f MiB; mkv %.3f s, mp3 %.3f s, %d pictures skipped\n",
           l, (u + y) / s, u, y, m / 1024, a, b, k
  }'
}

echo "1920x1080 at 30 fps with a stereo tone, $seconds s, into MKV (H.264, AAC) and MP3, on cores $cores"

timed together "$recorder" "${capture[@]}" --output "$work/together.mkv" --output "$work/together.mp3" -v 1
report together together

timed separate-mkv "$recorder" "${capture[@]}" --output "$work/separate.mkv" -v 1 &
first=$!
timed separate-mp3 "$recorder" --duration "$seconds" --output "$work/separate.mp3" -v 1
wait "$first"
report separate separate-mkv separate-mp3

timed ffmpeg ffmpeg -nostdin -v error -y -re -f lavfi -i "testsrc2=size=1920x1080:rate=30" \
  -re -f lavfi -i "aevalsrc=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=48000:c=stereo" \
  -map 0:v -map 1:a -c:v libx264 -preset ultrafast -profile:v high -tune film -crf 14 -g 30 -bf 0 \
  -c:a aac -b:a 256k -t "$seconds" "$work/ffmpeg.mkv" \
  -map 1:a -c:a libmp3lame -b:a 256k -t "$seconds" "$work/ffmpeg.mp3"
report ffmpeg ffmpeg
