#!/usr/bin/env bash
# What streaming beside the file costs: test:pattern at 1920x1080 and 30 fps with test:tone into
# one Matroska file (H.264 and AAC) and one SRT stream (MPEG-TS) at once, by capture-record and by
# FFmpeg's command-line tool with the same two outputs through its tee muxer (one encoding for
# both, as capture-record shares the file's encoder), from its own generators of the same
# pictures and tone (testsrc2, aevalsrc) in real time (-re), with the same x264 settings. Both are
# pinned to two cores (CORES); the receiver (FFmpeg's tool as an SRT listener, copying what it
# gets into a file) runs on SIDE_CORES, on a free loopback port of its own each time.
#
# recorder-file and tool-file record the file alone, for what the stream adds to each. The
# repetitions are the outer loop and the contenders take turns going first. For each it prints
# medians with min and max of: CPU s per recorded s (user + system), peak memory (MiB), the
# pictures in the file and those the receiver got, and the load average before and after.
#
#   bench/streaming/stream-benchmark.sh [REPETITIONS] [SECONDS]    # default 3 x 20 s
# Environment: BUILD (build/default), CORES (0,1), SIDE_CORES (6,7), KEEP (a folder for the logs),
# CONTENDERS ("recorder tool recorder-file tool-file").
set -euo pipefail
cd "$(dirname "$0")/../.."

repetitions=${1:-3}
seconds=${2:-20}
build=${BUILD:-build/default}
cores=${CORES:-0,1}
side_cores=${SIDE_CORES:-6,7}
recorder="$build/host/capture-record"
[ -x "$recorder" ] || { echo "no $recorder: build first (cmake --build --preset default)" >&2; exit 1; }
for tool in ffmpeg ffprobe taskset python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
contenders=${CONTENDERS:-recorder tool recorder-file tool-file}
work=${KEEP:-$(mktemp -d)}
mkdir -p "$work"
receiver_pid=
cleanup() {
  [ -z "$receiver_pid" ] || { kill "$receiver_pid" 2>/dev/null; wait "$receiver_pid" 2>/dev/null || true; }
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The tone exactly as test:tone generates it.
tone='aevalsrc=exprs=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):sample_rate=48000:nb_samples=1024,aformat=sample_fmts=s16:channel_layouts=stereo'
# capture-record's H.264: x264 ultrafast, tune film, crf 14, a key frame a second, no B-frames.
x264=(-c:v libx264 -preset ultrafast -profile:v high -tune film -crf 14 -g 30 -bf 0 -pix_fmt yuv420p)

free_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

frames() {
  ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" 2>/dev/null || echo 0
}

# measure WHO REPETITION: one recording with its receiver; appends a row to $work/rows.
measure() {
  local who=$1 rep=$2 name="$1-$2" port
  port=$(free_port)
  local file="$work/$name.mkv" received="$work/$name.ts" url="srt://127.0.0.1:$port"
  if [ "${who%-file}" = "$who" ]; then
    taskset -c "$side_cores" ffmpeg -nostdin -hide_banner -loglevel error -y -i "$url?mode=listener" -map 0 -c copy \
      -f mpegts "$received" 2>"$work/$name.receiver.log" &
    receiver_pid=$!
    sleep 0.5
  fi
  local -a command
  case $who in
    recorder) command=("$recorder" --size 1920x1080 --rate 30 --duration "$seconds" --output "$file" --output "$url" -y) ;;
    recorder-file) command=("$recorder" --size 1920x1080 --rate 30 --duration "$seconds" --output "$file" -y) ;;
    tool*)
      command=(ffmpeg -hide_banner -nostdin -nostats -y
               -re -f lavfi -i "testsrc2=size=1920x1080:rate=30,format=yuv420p" -re -f lavfi -i "$tone"
               -map 0:v -map 1:a "${x264[@]}" -c:a aac -b:a 256k -flags +global_header -t "$seconds")
      if [ "$who" = tool ]; then command+=(-f tee "[f=matroska]$file|[f=mpegts:onfail=ignore]$url"); else command+=("$file"); fi ;;
  esac
  /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" taskset -c "$cores" "${command[@]}" \
    >"$work/$name.out" 2>"$work/$name.log" || { echo "  $name failed: see $work/$name.log" >&2; tail -3 "$work/$name.log" >&2; }
  # The receiver ends as the sender hangs up; give it a moment, then make it.
  if [ -n "$receiver_pid" ]; then
    for _ in $(seq 50); do kill -0 "$receiver_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$receiver_pid" 2>/dev/null || true
    wait "$receiver_pid" 2>/dev/null || true
    receiver_pid=
  fi
  local wall user system peak duration
  read -r wall user system peak <"$work/$name.time"
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file" 2>/dev/null || echo 0)
  local got=0
  [ ! -f "$received" ] || got=$(frames "$received")
  echo "$who $rep $wall $user $system $peak $duration $(frames "$file") $got" >>"$work/rows"
  [ -n "${KEEP:-}" ] || rm -f "$file" "$received"
}

echo "$(date -u '+%F %T') load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $repetitions x $seconds s on cores $cores"
: >"$work/rows"
for rep in $(seq "$repetitions"); do
  # Each contender goes first in turn.
  order=$(echo $contenders | tr ' ' '\n' | awk -v r="$rep" '{ a[NR - 1] = $0 } END { for (i = 0; i < NR; ++i) print a[(i + r - 1) % NR] }' | tr '\n' ' ')
  for who in $order; do measure "$who" "$rep"; done
  echo "  repetition $rep done, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
done

echo "== one file + one SRT stream (the -file ones: the file alone), 1920x1080 at 30 fps, $seconds s, pinned to $cores"
for who in $contenders; do
  awk -v w="$who" '
    function stat(values, n,   i, j, t) {
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && values[j - 1] > values[j]; --j) { t = values[j]; values[j] = values[j - 1]; values[j - 1] = t }
      return sprintf("%.2f [%.2f, %.2f]", n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2, values[1], values[n])
    }
    $1 == w && $7 > 0 {
      ++n; cpu[n] = ($4 + $5) / $7; peak[n] = $6 / 1024; filed[n] = $8; got[n] = $9
    }
    END {
      if (!n) { printf "  %-8s no run\n", w; exit }
      printf "  %-13s CPU s per recorded s %s; peak MiB %s; pictures in the file %s, received %s\n", w, stat(cpu, n), stat(peak, n), stat(filed, n), stat(got, n)
    }' "$work/rows"
done
echo "$(date -u '+%F %T') load average: $(cut -d' ' -f1-3 /proc/loadavg)"
