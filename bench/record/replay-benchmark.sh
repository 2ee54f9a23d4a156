#!/usr/bin/env bash
# What the replay buffer costs: test:pattern at 1920x1080 and 30 fps with test:tone for
# SECONDS (60) through capture-record, pinned to two cores, in one run:
#   plain     --output plain.mkv                  a plain recording
#   replay    --replay 30                         the buffer alone (its own encoding)
#   beside    --output take.mkv --replay 30       both from one capture (the file's packets)
#   ffmpeg    FFmpeg's tool keeping the last 30 s as a ring of one-second segments on tmpfs
#             (-f segment -segment_wrap), the way users build a replay buffer with it
# and, with SEPARATE=path/to/capture-record, that build's "beside" as a contender of its own
# (an earlier build that encoded the buffer's packets once more). Each replay run saves once,
# 10 s before its end, and the saved file must last 30 s within a second and decode clean.
# Repetitions (REPS, 1) are the outer loop, the contenders taking turns going first. It prints
# per run the CPU seconds per recorded second and the peak memory (for ffmpeg also what its
# segments take on tmpfs), then medians, and checks that the buffer's median peak memory stays
# within the plain recording's plus what the buffer held at most (its summary's "at most") and
# what the save writes at once: the Matroska writer holds a cluster (half a second) in a buffer
# that doubles as it grows, so two seconds of the stream (held / REPLAY seconds each) are allowed
# for it.
#   bench/record/replay-benchmark.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/default}
seconds=${SECONDS_LONG:-60}
replay=${REPLAY:-30}
reps=${REPS:-1}
cores=${CORES:-0,1}
recorder="$build/host/capture-record"
[ -x "$recorder" ] || { echo "no $recorder: build first (cmake --build --preset default)" >&2; exit 1; }
recorder=$(realpath "$recorder")
[ -z "${SEPARATE:-}" ] || SEPARATE=$(realpath "$SEPARATE")
work=$(mktemp -d)
shm=$(mktemp -d -p /dev/shm)
trap 'rm -rf "$work" "$shm"' EXIT
results="$work/results"
: >"$results"
status=0

# Runs one contender: name, then the command; saves once 10 s before the end when asked.
run() {
  local name=$1 save=$2; shift 2
  rm -f "$work"/*.mkv "$shm"/*
  (cd "$work" && exec /usr/bin/time -f '%U %S %M' -o "$work/time" taskset -c "$cores" "$@" >"$work/out" 2>"$work/log") &
  local runner=$!
  if [ "$save" = save ]; then
    sleep $((seconds - 10))
    # The recorder is the timed command's child (taskset runs it in its own place).
    local pid; pid=$(pgrep -P $runner -x capture-record || true)
    [ -n "$pid" ] && kill -RTMIN "$pid"
  fi
  wait $runner || true
  # The last line: a failed command has a line of its own before it.
  local user system peak; read -r user system peak < <(tail -1 "$work/time")
  local held=0 saved="-"
  if [ "$save" = save ]; then
    held=$(grep -o 'at most [0-9.]* MB' "$work/log" | awk '{print $3}' | tail -1)
    local file; file=$(grep -m1 'replay-' "$work/out" || true)
    if [ -z "$file" ]; then
      echo "  FAIL: $name saved no replay"; status=1
    else
      saved=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/$file")
      if ! ffmpeg -v error -i "$work/$file" -f null - 2>/dev/null ||
         ! awk -v d="$saved" -v r="$replay" 'BEGIN { exit !(d >= r - 0.05 && d <= r + 1.05) }'; then
        echo "  FAIL: $name's replay lasts $saved s or does not decode"; status=1
      fi
    fi
  fi
  local tmpfs; tmpfs=$(du -sk "$shm" | awk '{print $1}')
  awk -v n="$name" -v u="$user" -v y="$system" -v m="$peak" -v s="$seconds" -v h="$held" -v d="$saved" -v t="$tmpfs" 'BEGIN {
    printf "%-9s %.3f CPU s per recorded s (user %.1f, system %.1f), peak %.1f MiB", n, (u + y) / s, u, y, m / 1024
    if (h > 0) printf ", buffer at most %.1f MB, replay %s s", h, d
    if (t > 100) printf ", segments on tmpfs %.1f MiB", t / 1024
    printf "\n"
  }'
  echo "$name $user $system $peak $held" >>"$results"
}

contender() {
  local pattern=(--size 1920x1080 --rate 30 --duration "$seconds")
  case $1 in
    plain) run plain nosave "$recorder" "${pattern[@]}" --output plain.mkv ;;
    replay) run replay save "$recorder" "${pattern[@]}" --replay "$replay" ;;
    beside) run beside save "$recorder" "${pattern[@]}" --output take.mkv --replay "$replay" ;;
    separate) run separate save "$SEPARATE" "${pattern[@]}" --output take.mkv --replay "$replay" ;;
    ffmpeg)
      # The same generators, encoders and settings as capture-record's, paced in real time.
      run ffmpeg nosave ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=1920x1080:rate=30 -re -f lavfi \
        -i "aevalsrc=exprs=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):sample_rate=48000" -t "$seconds" \
        -c:v libx264 -preset ultrafast -tune film -crf 14 -g 30 -bf 0 -c:a aac -b:a 256k \
        -f segment -segment_time 1 -segment_wrap $((replay + 1)) -reset_timestamps 1 "$shm/segment%03d.mkv" ;;
  esac
}

names=(plain replay beside ffmpeg)
[ -n "${SEPARATE:-}" ] && names+=(separate)
echo "test:pattern 1920x1080 at 30 fps with test:tone, $seconds s, --replay $replay, on cores $cores;" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((rep = 0; rep < reps; ++rep)); do
  for ((i = 0; i < ${#names[@]}; ++i)); do
    contender "${names[(i + rep) % ${#names[@]}]}"
  done
done

echo "medians of $reps (load average now $(cut -d' ' -f1-3 /proc/loadavg)):"
for name in "${names[@]}"; do
  grep "^$name " "$results" | awk -v s="$seconds" '{ cpu[NR] = ($2 + $3) / s; mem[NR] = $4 / 1024; held[NR] = $5 }
    function median(a, n,   i, j, t) { for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                                       return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    END { printf "  %-9s %.3f CPU s per recorded s, peak %.1f MiB", $1, median(cpu, NR), median(mem, NR)
          if (held[1] > 0) printf ", buffer at most %.1f MB", median(held, NR)
          printf "\n" }'
done
# The buffer costs what it holds, and no more: its peak beside the plain recording's, as
# medians, since a loaded machine moves the peaks of single runs by a few MiB either way (the
# capture queues hold more pictures while the encoder falls behind).
median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
plain=$(awk '$1 == "plain" { print $4 / 1024 }' "$results" | median)
for name in replay beside; do
  peak=$(awk -v n="$name" '$1 == n { print $4 / 1024 }' "$results" | median)
  held=$(awk -v n="$name" '$1 == n { print $5 }' "$results" | median)
  if ! awk -v p="$peak" -v q="$plain" -v h="$held" -v r="$replay" \
      'BEGIN { exit !(p <= q + h * (1 + 2 / r) * 1e6 / 1048576) }'; then
    echo "  FAIL: $name's peak $peak MiB is more than the plain recording's $plain MiB, the $held MB it held" \
         "and two seconds of it"
    status=1
  fi
done
exit $status
