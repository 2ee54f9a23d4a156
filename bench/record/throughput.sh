#!/usr/bin/env bash
# Where recording breaks: capture-record against FFmpeg's command-line tool on the same source
# with the same settings, in one run, pinned to two and to four cores:
#   pattern4k     test:pattern 3840x2160 at 30 fps with test:tone into H.264 and AAC; the tool
#                 reads the same generators (testsrc2, aevalsrc) at their own pace (-re)
#   screen-qtrle  the X screen of an Xvfb server of its own, 1920x1080 at 60 fps, QuickTime
#                 Animation of argb pictures (what capture-record writes), no sound
#   screen-h264   the same screen into H.264, no sound
# screen-motion (built beside this script) keeps the screen changing 60 times a second; the
# server and it run on SIDE_CORES, away from the measured cores.
#
# Repetitions are the outer loop, and within one the recorder and the tool take turns going
# first, so that a change in the machine's load falls on both. For each case and core set it
# prints medians with min and max of: CPU s per recorded s, peak memory, pictures lost (asked
# for minus those in the file: skipped by the recorder or never grabbed by the tool; fillers
# and the tool's duplicates do not count as pictures), the wall time, and the tool's own speed
# figure (recorded s per wall s); a run keeps real time when it lost at most one picture and
# (the tool) its speed was at least 0.99. The x264 option string each file carries is
# compared between the two: they must match.
#
#   bench/record/throughput.sh [REPETITIONS] [SECONDS]    # default 3 repetitions of 10 s
# Environment: BUILD (build/default), BEFORE (earlier builds' capture-record, separated by
# spaces, run as contenders "before1", "before2"...: for changes' before and after in one
# run), CORE_SETS ("0,1 0-3"), SIDE_CORES (6,7), CASES
# ("pattern4k screen-qtrle screen-h264"), DISPLAY_NUMBER (147), KEEP (a folder: keep the files
# and logs there; KEEP_FILES=1: the recordings too; SUMMARY_ONLY=1 with KEEP: only the summary of
# the runs kept there, with the same REPETITIONS, SECONDS and contenders).
set -euo pipefail
cd "$(dirname "$0")/../.."

repetitions=${1:-3}
seconds=${2:-10}
build=${BUILD:-build/default}
core_sets=${CORE_SETS:-0,1 0-3}
side_cores=${SIDE_CORES:-6,7}
cases=${CASES:-pattern4k screen-qtrle screen-h264}
display=:${DISPLAY_NUMBER:-147}
recorder="$build/host/capture-record"
read -r -a earlier <<<"${BEFORE:-}"
contenders=""
for number in "${!earlier[@]}"; do contenders+="before$((number + 1)) "; done
contenders+="recorder tool"
motion="$build/bench/record/screen-motion"
for program in "$recorder" "$motion"; do
  [ -x "$program" ] || { echo "no $program: build first (cmake --build --preset default)" >&2; exit 1; }
done
for tool in ffmpeg ffprobe Xvfb taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work=${KEEP:-$(mktemp -d)}
mkdir -p "$work"
server_pid=
motion_pid=
cleanup() {
  [ -n "$motion_pid" ] && kill "$motion_pid" 2>/dev/null && wait "$motion_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The tone exactly as test:tone generates it.
tone='aevalsrc=exprs=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):sample_rate=48000:nb_samples=1024,aformat=sample_fmts=s16:channel_layouts=stereo'
# capture-record's H.264: x264 ultrafast, tune film, crf 14, a key frame a second, no B-frames.
x264() { echo -c:v libx264 -preset ultrafast -profile:v high -tune film -crf 14 -g "$1" -bf 0 -pix_fmt yuv420p; }

start_screen() {
  taskset -c "$side_cores" Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  DISPLAY=$display taskset -c "$side_cores" "$motion" --rate 60 2>"$work/motion.log" &
  motion_pid=$!
}

# measure CASE CORES WHO REPETITION: one recording; appends a row to $work/rows.
measure() {
  local case=$1 cores=$2 who=$3 rep=$4
  local name="$case-${cores/,/+}-$who-$rep" rate extension
  local -a command
  case $case in
    pattern4k) rate=30 extension=mkv ;;
    screen-qtrle) rate=60 extension=mov ;;
    screen-h264) rate=60 extension=mkv ;;
  esac
  local file="$work/$name.$extension"
  if [ "$who" != tool ]; then
    local program=$recorder
    [ "$who" = recorder ] || program=${earlier[$((${who#before} - 1))]}
    case $case in
      pattern4k) command=("$program" --size 3840x2160 --rate 30) ;;
      screen-qtrle) command=("$program" --video "x11:$display" --audio none --size 1920x1080 --rate 60 --video-codec qtrle) ;;
      screen-h264) command=("$program" --video "x11:$display" --audio none --size 1920x1080 --rate 60 --video-codec h264) ;;
    esac
    command+=(--duration "$seconds" --output "$file" -y -v 1)
  else
    command=(ffmpeg -hide_banner -nostdin -nostats -y -progress "$work/$name.progress")
    case $case in
      pattern4k) command+=(-re -f lavfi -i "testsrc2=size=3840x2160:rate=30,format=yuv420p" -re -f lavfi -i "$tone"
                           $(x264 30) -c:a aac -b:a 256k) ;;
      screen-qtrle) command+=(-f x11grab -framerate 60 -video_size 1920x1080 -i "$display" -c:v qtrle -pix_fmt argb -g 60) ;;
      screen-h264) command+=(-f x11grab -framerate 60 -video_size 1920x1080 -i "$display" $(x264 60)) ;;
    esac
    command+=(-t "$seconds" "$file")
  fi
  /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" taskset -c "$cores" "${command[@]}" \
    >"$work/$name.out" 2>"$work/$name.log" || { echo "  $name failed: see $work/$name.log" >&2; tail -3 "$work/$name.log" >&2; return 1; }
  local wall user system peak
  read -r wall user system peak <"$work/$name.time"
  local duration pictures
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")
  # A QuickTime header counts them, where it says (counting reads gigabytes).
  pictures=N/A
  [ "$extension" != mov ] || pictures=$(ffprobe -v error -select_streams v -show_entries stream=nb_frames -of csv=p=0 "$file")
  if ! [[ $pictures =~ ^[0-9]+$ ]]; then
    pictures=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$file")
  fi
  local made_up=0 skipped=0 speed
  if [ "$who" != tool ]; then
    skipped=$(grep -o 'video: [0-9]* frames, [0-9]* skipped, [0-9]* filler' "$work/$name.log" | awk '{print $4}')
    made_up=$(grep -o 'video: [0-9]* frames, [0-9]* skipped, [0-9]* filler' "$work/$name.log" | awk '{print $6}')
    speed=1
  else
    made_up=$(grep '^dup_frames=' "$work/$name.progress" | tail -1 | cut -d= -f2)
    speed=$(grep '^speed=' "$work/$name.progress" | tail -1 | cut -d= -f2 | tr -d 'x ')
  fi
  [ "$extension" = mov ] || strings -n 40 "$file" | grep -m1 -o 'options: .*' >"$work/$name.x264" || true
  echo "$case $cores $who $rep $wall $user $system $peak $duration $pictures $made_up $skipped $speed $rate" >>"$work/rows"
  [ -n "${KEEP_FILES:-}" ] || rm -f "$file"
}

echo "$(date -u '+%F %T') load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $repetitions x $seconds s"
[ -z "${SUMMARY_ONLY:-}" ] || repetitions=0
[ -n "${SUMMARY_ONLY:-}" ] || case " $cases " in *" screen-"*) start_screen ;; esac
[ -n "${SUMMARY_ONLY:-}" ] || : >"$work/rows"
for rep in $(seq "$repetitions"); do
  # Each contender goes first in turn.
  order=$(echo $contenders | tr ' ' '\n' | awk -v r="$rep" '{ a[NR - 1] = $0 } END { for (i = 0; i < NR; ++i) print a[(i + r - 1) % NR] }' | tr '\n' ' ')
  for case in $cases; do
    for cores in $core_sets; do
      for who in $order; do measure "$case" "$cores" "$who" "$rep"; done
    done
  done
  echo "  repetition $rep done, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
done
[ -z "$motion_pid" ] || { kill "$motion_pid"; wait "$motion_pid" 2>/dev/null || true; motion_pid=; cat "$work/motion.log"; }

# The summary: median [min, max] of each figure over the repetitions.
for case in $cases; do
  for cores in $core_sets; do
    echo "== $case on cores $cores"
    for who in $contenders; do
      awk -v c="$case" -v k="$cores" -v w="$who" '
        function stat(values, n,   i, j, t) {
          for (i = 2; i <= n; ++i) for (j = i; j > 1 && values[j - 1] > values[j]; --j) { t = values[j]; values[j] = values[j - 1]; values[j - 1] = t }
          return sprintf("%.2f [%.2f, %.2f]", n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2, values[1], values[n])
        }
        $1 == c && $2 == k && $3 == w {
          ++n
          cpu[n] = ($6 + $7) / $9; peak[n] = $8 / 1024; speed[n] = $13; wall[n] = $5
          lost[n] = $14 * '"$seconds"' - ($10 - $11); if (lost[n] < 0) lost[n] = 0
          if (lost[n] <= 1 && (w != "tool" || $13 >= 0.99)) ++realtime
          skipped[n] = $12; filled[n] = $11
        }
        END {
          if (!n) exit
          printf "  %-8s real time in %d of %d; CPU s per recorded s %s; peak MiB %s; pictures lost %s; wall s %s", w, realtime, n, stat(cpu, n), stat(peak, n), stat(lost, n), stat(wall, n)
          if (w != "tool") printf "; reported skipped %s, filler %s", stat(skipped, n), stat(filled, n)
          else printf "; speed %s; duplicated %s", stat(speed, n), stat(filled, n)
          printf "\n"
        }' "$work/rows"
    done
    if [ "$case" != screen-qtrle ]; then
      options=$(cat "$work/$case-${cores/,/+}"-*.x264 | sort -u | wc -l)
      if [ "$options" -eq 1 ]; then echo "  x264 options: the same in every file"; else
        echo "  x264 options DIFFER:"; for f in "$work/$case-${cores/,/+}"-*-1.x264; do echo "    $(basename "$f"): $(cat "$f")"; done
      fi
    fi
  done
done
echo "$(date -u '+%F %T') load average: $(cut -d' ' -f1-3 /proc/loadavg)"
