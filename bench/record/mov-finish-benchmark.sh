#!/usr/bin/env bash
# What finishing a MOV costs: capture-record makes its fragmented recording a standard file in
# place (a header indexing all the media is appended); FFmpeg's tool, asked for a standard
# file that players can start at once (-movflags +faststart), writes its header after the
# media and then moves the media behind it. Both on the same recording: capture-record
# records test:pattern in QuickTime Animation with test:tone (the time its finishing took is
# in its log), then ffmpeg copies the packets of that file into a new MOV with +faststart and
# without; the difference is the time of ffmpeg's second pass. Repetitions interleaved;
# medians, with min and max, and the sizes of the files.
#   bench/record/mov-finish-benchmark.sh [BUILD_DIR] [SECONDS] [REPETITIONS]
# WORK_DIR says where the files go (default: a new folder under TMPDIR or /tmp), SIZE the
# picture size (1280x720).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/default}
seconds=${2:-20}
repetitions=${3:-5}
size=${SIZE:-1280x720}
recorder="$build/host/capture-record"
[ -x "$recorder" ] || { echo "no $recorder: build first (cmake --build --preset default)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "no ffmpeg (scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/mov-finish.XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

: >"$work/ours"; : >"$work/faststart"; : >"$work/plain"
for ((run = 1; run <= repetitions; run++)); do
  rm -f "$work"/*.mov
  "$recorder" --size "$size" --pixel-format bgra --duration "$seconds" --output "$work/ours.mov" -v 30 \
    >/dev/null 2>"$work/log"
  # "Indexed the 902 samples of .../ours.mov.part in a header of 9468 bytes, in 1.7 ms"
  finish=$(grep -o 'in a header of [0-9]* bytes, in [0-9.]* ms' "$work/log" | awk '{print $8}')
  [ -n "$finish" ] || { echo "capture-record said nothing of its finishing:" >&2; tail -5 "$work/log" >&2; exit 1; }
  ours=$(stat -c %s "$work/ours.mov")
  # The packets of the same recording, copied: with +faststart and without, in turns.
  for order in faststart plain; do
    flags=(); [ "$order" = faststart ] && flags=(-movflags +faststart)
    start=$(now)
    ffmpeg -nostdin -v error -y -i "$work/ours.mov" -map 0 -c copy "${flags[@]}" "$work/$order.mov"
    end=$(now)
    echo "$start $end $(stat -c %s "$work/$order.mov")" >>"$work/$order"
  done
  echo "$finish $ours" >>"$work/ours"
done

# Median, min and max of column c of a file.
stats() {
  sort -g -k"$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    printf "%.1f (%.1f to %.1f)", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR] }'
}
# The median of column c, a whole number.
median() {
  sort -g -k"$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { printf "%d", v[int((NR + 1) / 2)] }'
}

# ffmpeg's second pass: the time with +faststart less the time without, run by run (ms).
paste -d' ' "$work/faststart" "$work/plain" |
  awk '{ printf "%.3f %.3f %.3f %s\n", ($2 - $1) * 1000, ($5 - $4) * 1000, (($2 - $1) - ($5 - $4)) * 1000, $3 }' \
  >"$work/ffmpeg"

echo "MOV finishing, test:pattern $size QuickTime Animation with test:tone, $seconds s, $repetitions runs (median, min to max)"
echo "  capture-record, its header completed in place:  $(stats "$work/ours" 1) ms (a sync to storage included), file $(median "$work/ours" 2) bytes"
echo "  ffmpeg -c copy -movflags +faststart:             $(stats "$work/ffmpeg" 1) ms in all"
echo "  ffmpeg -c copy:                                  $(stats "$work/ffmpeg" 2) ms in all"
echo "  ffmpeg's +faststart pass (the difference):       $(stats "$work/ffmpeg" 3) ms, file $(median "$work/ffmpeg" 4) bytes"
awk 'NR == FNR { ours = $2; next } { theirs = $4 } END {
  printf "  capture-record, %d bytes (%.3f %%) larger: the indexes of its fragments stay in it\n",
         ours - theirs, (ours - theirs) * 100 / theirs }' "$work/ours" "$work/ffmpeg"
