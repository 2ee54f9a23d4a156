#!/usr/bin/env bash
# Two sound sources mixed into one AAC track, against FFmpeg's command-line tool (amix) and
# GStreamer (audiomixer), on the same sources in one run, pinned to two cores:
#   screen   the X screen of an Xvfb server of its own at 1920x1080, 30 fps into H.264, beside
#            the mix (x264 ultrafast, crf 14, a key frame a second, no B-frames, in each)
#   sound    the mix alone, into an ADTS file
# The sources are two PulseAudio null sinks of a daemon of the script's own, playing 440 and
# 660 Hz (module-sine), recorded through their monitors at 48 kHz stereo; screen-motion (built in
# build/default/bench/record/) keeps the screen changing. The daemon, the server and
# screen-motion run on SIDE_CORES, away from the measured CORES.
#
# Repetitions are the outer loop, and within one the contenders take turns going first, so that
# a change in the machine's load falls on all. For each case it prints medians with min and max
# of CPU s per recorded s (user and system, of the whole process), peak memory (MiB), the
# recorded length (of the sound), what the recorder reports skipped, and for the screen the
# pictures per recorded s in the file (30 when none was lost); each file's one audio track is
# looked at for both tones (their levels at 440 and 660 Hz, mixed down to one channel).
#
#   bench/mixing/mix-benchmark.sh [REPETITIONS] [SECONDS]    # default 3 repetitions of 20 s
# Environment: BUILD (build/default), CORES (0,1), SIDE_CORES (6,7), CASES ("screen sound"),
# CONTENDERS ("recorder ffmpeg gstreamer"), DISPLAY_NUMBER (148), KEEP (a folder: keep the
# logs and files there).
set -euo pipefail
cd "$(dirname "$0")/../.."

repetitions=${1:-3}
seconds=${2:-20}
build=${BUILD:-build/default}
cores=${CORES:-0,1}
side_cores=${SIDE_CORES:-6,7}
cases=${CASES:-screen sound}
contenders=${CONTENDERS:-recorder ffmpeg gstreamer}
display=:${DISPLAY_NUMBER:-148}
recorder="$build/host/capture-record"
motion="$build/bench/record/screen-motion"
for program in "$recorder" "$motion"; do
  [ -x "$program" ] || { echo "no $program: build first (cmake --build --preset default)" >&2; exit 1; }
done
for tool in ffmpeg ffprobe gst-launch-1.0 pulseaudio pactl Xvfb xdpyinfo taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work=${KEEP:-$(mktemp -d)}
mkdir -p "$work/pulse"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The sound sources: a PulseAudio daemon of our own with two null sinks playing tones.
export PULSE_SERVER="unix:$work/pulse/native"
HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" taskset -c "$side_cores" pulseaudio -n --daemonize=no \
  --exit-idle-time=-1 --use-pid-file=no --disable-shm=no -L "module-native-protocol-unix socket=$work/pulse/native" \
  >"$work/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
for sink in left:440 right:660; do
  pactl load-module module-null-sink "sink_name=${sink%:*}" rate=48000 >/dev/null
  pactl load-module module-sine "sink=${sink%:*}" "frequency=${sink#*:}" >/dev/null
done

case " $cases " in *" screen "*)
  taskset -c "$side_cores" Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  DISPLAY=$display taskset -c "$side_cores" "$motion" --rate 60 2>"$work/motion.log" &
  pids+=($!)
esac

x264_ffmpeg="-c:v libx264 -preset ultrafast -profile:v high -tune film -crf 14 -g 30 -bf 0 -pix_fmt yuv420p"
x264_gst="x264enc speed-preset=ultrafast psy-tune=film pass=qual quantizer=14 key-int-max=30 bframes=0 ! video/x-h264,profile=high"
# On the system clock: with each pulsesrc offering its own, audiomixer drops most of the first
# source's sound as late (its level in the mix falls to a tenth).
gst_source() {
  echo "pulsesrc device=$1.monitor provide-clock=false ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! audioresample ! mix."
}

# measure CASE WHO REPETITION: one recording; appends a row to $work/rows.
measure() {
  local case=$1 who=$2 rep=$3
  local name="$case-$who-$rep" extension=mkv
  [ "$case" = screen ] || extension=aac
  local file="$work/$name.$extension"
  local -a command
  case $who in
    recorder)
      command=("$recorder" --audio pulse:left.monitor --audio pulse:right.monitor --duration "$seconds" --output "$file" -y)
      [ "$case" = screen ] && command+=(--video "x11:$display" --size 1920x1080 --rate 30 --video-codec h264)
      [ "$case" = screen ] || command+=(--video none) ;;
    ffmpeg)
      command=(ffmpeg -hide_banner -nostdin -nostats -y)
      # Each live input with a queue of its own that holds what comes while the others open.
      [ "$case" = screen ] && command+=(-thread_queue_size 1024 -f x11grab -framerate 30 -video_size 1920x1080 -i "$display")
      command+=(-thread_queue_size 1024 -f pulse -i left.monitor -thread_queue_size 1024 -f pulse -i right.monitor)
      if [ "$case" = screen ]; then
        command+=(-filter_complex "[1:a][2:a]amix=inputs=2:normalize=0[a]" -map 0:v -map "[a]" $x264_ffmpeg)
      else
        command+=(-filter_complex "[0:a][1:a]amix=inputs=2:normalize=0[a]" -map "[a]")
      fi
      command+=(-c:a aac -b:a 256k -t "$seconds" "$file") ;;
    gstreamer)
      # Stopped by SIGINT after SECONDS (-e: an end of stream, so that the file is finished).
      local pipeline="$(gst_source left) $(gst_source right) audiomixer name=mix ! audioconvert ! avenc_aac bitrate=256000 ! aacparse"
      if [ "$case" = screen ]; then
        pipeline+=" ! queue ! mux. ximagesrc display-name=$display use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! videoconvert ! video/x-raw,format=I420 ! $x264_gst ! queue ! mux. matroskamux name=mux ! filesink location=$file"
      else
        pipeline+=" ! audio/mpeg,stream-format=adts ! filesink location=$file"
      fi
      read -r -a words <<<"$pipeline"
      command=(timeout -s INT "$seconds" gst-launch-1.0 -q -e "${words[@]}") ;;
  esac
  /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" taskset -c "$cores" "${command[@]}" \
    >"$work/$name.out" 2>"$work/$name.log" || [ "$who" = gstreamer ] ||
    { echo "  $name failed: see $work/$name.log" >&2; tail -3 "$work/$name.log" >&2; return 1; }
  local wall user system peak duration tracks skipped=0
  # The last line: GNU time puts one before it for a command that exits with a status.
  read -r wall user system peak < <(tail -n 1 "$work/$name.time")
  # The sound's length by its AAC frames of 1024 samples (an ADTS file's own is a guess).
  duration=$(ffprobe -v error -count_packets -select_streams a -show_entries stream=nb_read_packets -of csv=p=0 "$file" |
    awk '{ print $1 * 1024 / 48000 }')
  local pictures=0
  [ "$case" != screen ] ||
    pictures=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$file")
  tracks=$(ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 "$file" | wc -l)
  [ "$tracks" -eq 1 ] || echo "  $name: $tracks audio tracks" >&2
  # Both tones in the track: their levels at 440 and 660 Hz, from a second in its middle.
  local tones
  tones=$(ffmpeg -nostdin -v error -ss "$((seconds / 2))" -t 1 -i "$file" -map 0:a -ac 1 -f f32le - | python3 -c '
import math, struct, sys
data = sys.stdin.buffer.read(); samples = struct.unpack("%df" % (len(data) // 4), data)
def level(f):
    re = sum(s * math.cos(2 * math.pi * f * i / 48000) for i, s in enumerate(samples))
    im = sum(s * math.sin(2 * math.pi * f * i / 48000) for i, s in enumerate(samples))
    return 2 * math.hypot(re, im) / max(1, len(samples))
print("%.2f/%.2f" % (level(440), level(660)))')
  if [ "$who" = recorder ]; then
    # The summary's "  video: ..., 0 skipped" and "  audio: ..., 0 skipped".
    skipped=$(awk '/^  (video|audio): / { for (i = 2; i <= NF; ++i) if ($i ~ /^skipped/) s += $(i - 1) } END { print s + 0 }' \
      "$work/$name.log")
  fi
  echo "$case $who $rep $wall $user $system $peak $duration $skipped $tones $pictures" >>"$work/rows"
  [ -n "${KEEP:-}" ] || rm -f "$file"
}

echo "$(date -u '+%F %T') load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $repetitions x $seconds s on cores $cores"
: >"$work/rows"
for rep in $(seq "$repetitions"); do
  order=$(echo $contenders | tr ' ' '\n' | awk -v r="$rep" '{ a[NR - 1] = $0 } END { for (i = 0; i < NR; ++i) print a[(i + r - 1) % NR] }' | tr '\n' ' ')
  for case in $cases; do
    for who in $order; do measure "$case" "$who" "$rep"; done
  done
  echo "  repetition $rep done, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
done

for case in $cases; do
  echo "== $case"
  for who in $contenders; do
    awk -v c="$case" -v w="$who" '
      function stat(values, n,   i, j, t) {
        for (i = 2; i <= n; ++i) for (j = i; j > 1 && values[j - 1] > values[j]; --j) { t = values[j]; values[j] = values[j - 1]; values[j - 1] = t }
        return sprintf("%.3f [%.3f, %.3f]", n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2, values[1], values[n])
      }
      $1 == c && $2 == w {
        ++n; cpu[n] = ($5 + $6) / $8; peak[n] = $7 / 1024; recorded[n] = $8; skipped[n] = $9; tones = tones " " $10
        rate[n] = $11 / $8
      }
      END {
        if (!n) exit
        printf "  %-9s CPU s per recorded s %s; peak MiB %s; recorded s %s; skipped %s; tone levels%s", w, stat(cpu, n), stat(peak, n), stat(recorded, n), stat(skipped, n), tones
        if (c == "screen") printf "; pictures per s %s", stat(rate, n)
        printf "\n"
      }' "$work/rows"
  done
done
echo "$(date -u '+%F %T') load average: $(cut -d' ' -f1-3 /proc/loadavg)"
