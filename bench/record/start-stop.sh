#!/usr/bin/env bash
# How long capture-record takes to begin and to end, against ffmpeg's tool recording the same
# generator (testsrc2 at 1280x720 and 30 fps with the tone's aevalsrc, paced with -re) with the
# same x264 settings (the option strings the files carry are alike) into Matroska, in one
# interleaved run:
# - first frame: from the command to the first frame on the disk (the file, or the recorder's
#   PATH.part, holding more than FIRST_BYTES: a header is a few hundred bytes, the first
#   picture at these settings some 70 KB);
# - SIGINT: from the signal, sent STOP_AFTER seconds after the command, to the process's end;
# - 2 s run: the whole process, asked for a 2 s recording (--duration 2, -t 2).
# Repetitions are the outer loop and the two alternate which goes first; it prints the median,
# min and max of each figure in milliseconds.
#   bench/record/start-stop.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/default}
repetitions=${2:-9}
cores=${CORES:-0-3}
stop_after=${STOP_AFTER:-2}
first_bytes=${FIRST_BYTES:-32768}
recorder="$build/host/capture-record"
[ -x "$recorder" ] || { echo "no $recorder: build first (cmake --build --preset default)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

# The size of the first of the given files that exists, 0 when none does.
size_of() {
  local file
  for file in "$@"; do
    [ -e "$file" ] && { stat -c %s "$file"; return; }
  done
  echo 0
}

# The command for one tool: "recorder" or "ffmpeg", recording to $2, for $3 seconds.
command_for() {
  local tool=$1 output=$2 seconds=$3
  if [ "$tool" = recorder ]; then
    echo taskset -c "$cores" "$recorder" --size 1280x720 --rate 30 --duration "$seconds" --output "$output" -y
  else
    echo taskset -c "$cores" ffmpeg -nostdin -loglevel error \
      -re -f lavfi -i "testsrc2=size=1280x720:rate=30,format=yuv420p" \
      -re -f lavfi -i "aevalsrc=exprs=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):sample_rate=48000:nb_samples=1024,aformat=sample_fmts=s16:channel_layouts=stereo" \
      -c:v libx264 -preset ultrafast -tune film -crf 14 -g 30 -keyint_min 3 -sc_threshold 0 -c:a aac -t "$seconds" -y "$output"
  fi
}

# Appends "first_ms sigint_ms" for one interrupted recording of tool to $work/$tool.stop.
interrupted() {
  local tool=$1 output="$work/$1-stop.mkv"
  rm -f "$output" "$output.part"
  local started; started=$(now_ns)
  # shellcheck disable=SC2046
  $(command_for "$tool" "$output" 60) >/dev/null 2>"$work/$tool.log" &
  local pid=$!
  local first=0
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$(size_of "$output.part" "$output")" -gt "$first_bytes" ]; then
      first=$(now_ns)
      break
    fi
    sleep 0.002
  done
  local until=$((started + stop_after * 1000000000))
  while [ "$(now_ns)" -lt "$until" ]; do sleep 0.01; done
  local signalled; signalled=$(now_ns)
  kill -INT "$pid"
  wait "$pid" || true
  local ended; ended=$(now_ns)
  echo "$(((first - started) / 1000000)) $(((ended - signalled) / 1000000))" >>"$work/$tool.stop"
}

# Appends the whole process's milliseconds for a 2 s recording of tool to $work/$tool.run.
whole_run() {
  local tool=$1 output="$work/$1-run.mkv"
  rm -f "$output" "$output.part"
  local started; started=$(now_ns)
  # shellcheck disable=SC2046
  $(command_for "$tool" "$output" 2) >/dev/null 2>"$work/$tool.log"
  local ended; ended=$(now_ns)
  echo $(((ended - started) / 1000000)) >>"$work/$tool.run"
}

for ((r = 1; r <= repetitions; r++)); do
  if ((r % 2)); then order="recorder ffmpeg"; else order="ffmpeg recorder"; fi
  for tool in $order; do
    interrupted "$tool"
    whole_run "$tool"
  done
done

# median min max of column $2 of file $1
stats() {
  awk -v c="$2" '{print $c}' "$1" | sort -n | awk '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%7.0f %5.0f %5.0f", m, v[1], v[NR]
  }'
}

echo "start and stop, ms (median min max over $repetitions runs, on cores $cores)"
printf "%-10s %-19s %-19s %-19s\n" "" "first frame" "SIGINT to end" "2 s run"
for tool in recorder ffmpeg; do
  printf "%-10s %-19s %-19s %-19s\n" "$tool" "$(stats "$work/$tool.stop" 1)" "$(stats "$work/$tool.stop" 2)" \
    "$(stats "$work/$tool.run" 1)"
done
