#!/usr/bin/env bash
# Measures recording the screen through the desktop portal into H.264 at 30 fps: capture-record
# (portal:screen) against GStreamer's pipewiresrc ! videoconvert ! x264enc speed-preset=ultrafast
# on the same portal stream, in one private headless desktop session per screen size (sway
# headless, the ScreenCast portal, PipeWire; bench/portal/desktop-run starts it), each recorder
# pinned to the same two cores, repetitions interleaved. A terminal counts as fast as it can, so
# that the screen changes on every frame the portal may send (at most 30 a second).
# It prints, per size and recorder, the median with min and max of the CPU seconds per
# recorded second, the pictures skipped, and the peak memory (resident set, /usr/bin/time).
#   bench/portal/portal-benchmark.sh [BUILD_DIR] [SECONDS] [REPETITIONS]
#   CORES=2,3 SIZES="1280x720" bench/portal/portal-benchmark.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/default}
seconds=${2:-10}
repetitions=${3:-3}
cores=${CORES:-0,1}
sizes=${SIZES:-1280x720 1920x1080}
recorder="$build/host/capture-record"
desktop="$build/bench/portal/desktop-run"
portalGst="$build/bench/portal/portal-gst"
for tool in "$recorder" "$desktop" "$portalGst"; do
  [ -x "$tool" ] || { echo "no $tool: build first (cmake --build --preset default)" >&2; exit 1; }
done

# Inside the session: one run of each recorder per repetition, one result line per run.
if [ "${PORTAL_BENCH_INSIDE:-}" = 1 ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  pictures() {
    ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1"
  }
  duration() {
    ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"
  }
  # The terminal needs a moment to open its window.
  for _ in $(seq 100); do swaymsg -t get_tree | grep -q '"app_id": "foot"' && break; sleep 0.1; done
  for repetition in $(seq "$repetitions"); do
    output="$work/ours-$repetition"
    /usr/bin/time -f '%U %S %M' -o "$work/time" taskset -c "$cores" "$recorder" --video portal:screen \
      --audio none --video-codec h264 --duration "$seconds" --output "$output" -v 1 >"$work/path" 2>"$work/log" \
      || { echo "capture-record failed:" >&2; tail -n 5 "$work/log" >&2; exit 1; }
    file=$(cat "$work/path")
    read -r user system peak <"$work/time"
    skipped=$(grep -o 'video: [0-9]* frames, [0-9]* skipped' "$work/log" | awk '{print $4}')
    echo "ours $user $system $peak $(duration "$file") $(pictures "$file") ${skipped:-0}"
    rm -f "$file"

    # GStreamer runs until interrupted, then finishes the file (-e); it skips nothing it
    # receives, so its skipped pictures are those the recorded time lacks at 30 fps.
    file="$work/gst-$repetition.mkv"
    "$portalGst" /usr/bin/time -f '%U %S %M' -o "$work/time" timeout -s INT "$((seconds + 1))" \
      taskset -c "$cores" gst-launch-1.0 -q -e pipewiresrc fd={fd} path={node} do-timestamp=true ! \
      videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast ! matroskamux ! \
      filesink location="$file" >"$work/log" 2>&1 || true
    [ -s "$file" ] || { echo "GStreamer recorded nothing:" >&2; tail -n 5 "$work/log" >&2; exit 1; }
    # The last line: time says first that timeout ended it with status 124.
    read -r user system peak < <(tail -n 1 "$work/time")
    recorded=$(duration "$file")
    frames=$(pictures "$file")
    if ! awk -v d="$recorded" 'BEGIN { exit !(d > 0) }'; then
      # Left out of the figures, and said: a run that ends before its file is whole.
      echo "GStreamer's run $repetition left a file of no length:" >&2
      tail -n 5 "$work/log" >&2
    else
      echo "gst $user $system $peak $recorded $frames $(awk -v d="$recorded" -v f="$frames" \
        'BEGIN { s = int(d * 30 + 0.5) - f; print s < 0 ? 0 : s }')"
    fi
    rm -f "$file"
  done
  exit 0
fi

# The median, min and max of column of the lines of recorder in file.
summary() {
  local file=$1 recorder=$2 expression=$3 format=$4
  awk -v r="$recorder" "\$1 == r { print $expression }" "$file" | sort -g | awk -v f="$format" '
    { v[NR] = $1 } END { printf f " [" f ", " f "]", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

echo "The screen through the portal into H.264 at 30 fps, $seconds s, $repetitions repetitions, on cores $cores"
echo "median [min, max] of each"
status=0
for size in $sizes; do
  results=$(mktemp)
  if ! PORTAL_BENCH_INSIDE=1 "$desktop" --size "$size" \
      --exec "foot sh -c 'i=0; while :; do i=\$((i + 1)); echo \$i; done'" -- "$0" "$build" "$seconds" "$repetitions" >"$results"; then
    echo "$size: the run failed" >&2
    status=1
  fi
  for who in ours gst; do
    name=$([ "$who" = ours ] && echo "capture-record" || echo "GStreamer     ")
    echo "$size $name:" \
      "CPU $(summary "$results" $who '($2 + $3) / $5' '%.3f') s per recorded s," \
      "skipped $(summary "$results" $who '$7' '%d')," \
      "pictures $(summary "$results" $who '$6' '%d')," \
      "recorded $(summary "$results" $who '$5' '%.2f') s," \
      "peak memory $(summary "$results" $who '$4 / 1024' '%.1f') MiB"
  done
  rm -f "$results"
done
exit $status
