#!/usr/bin/env bash
# Several recordings at once on few cores: RECORDERS capture-record processes of test:pattern
# at 1280x720 and 30 fps with test:tone into H.264 and AAC, started together and pinned to the
# same cores, against as many FFmpeg command-line tools reading the same generators (testsrc2,
# aevalsrc) at their own pace (-re) with the same x264 settings, in one run. The start is
# where a recording is weakest (every encoder opens and fills its threads at once), so the
# pictures lost in the first STARTUP seconds are counted apart from those of the whole file.
#
# Repetitions are the outer loop, and within one the contenders take turns going first, so
# that a change in the machine's load falls on all. For each contender it prints, over every
# process of every repetition, medians with min and max of: pictures lost at the start (the
# pictures of the first STARTUP seconds missing from the file), pictures lost in all (asked for
# minus those in the file), CPU s per recorded s of one process and peak memory; then how many
# processes lost no picture at the start and in all, and the wall time of a group. A tool that
# falls behind loses no picture but records slower than real time: its speed figure says so.
#
#   bench/record/many-recorders.sh [REPETITIONS] [SECONDS]    # default 3 repetitions of 10 s
# Environment: BUILD (build/default), RECORDERS (8), CORES (0,1), STARTUP (2), BEFORE (earlier
# builds' capture-record, separated by spaces, run as contenders "before1", "before2"...),
# KEEP (a folder: keep the logs there).
set -euo pipefail
cd "$(dirname "$0")/../.."

repetitions=${1:-3}
seconds=${2:-10}
build=${BUILD:-build/default}
recorders=${RECORDERS:-8}
cores=${CORES:-0,1}
startup=${STARTUP:-2}
rate=30
recorder="$build/host/capture-record"
read -r -a earlier <<<"${BEFORE:-}"
contenders=""
for number in "${!earlier[@]}"; do contenders+="before$((number + 1)) "; done
contenders+="recorder tool"
[ -x "$recorder" ] || { echo "no $recorder: build first (cmake --build --preset default)" >&2; exit 1; }
for tool in ffmpeg ffprobe taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work=${KEEP:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

# The tone exactly as test:tone generates it.
tone='aevalsrc=exprs=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):sample_rate=48000:nb_samples=1024,aformat=sample_fmts=s16:channel_layouts=stereo'
# capture-record's H.264: x264 ultrafast, tune film, crf 14, a key frame a second, no B-frames.
x264="-c:v libx264 -preset ultrafast -profile:v high -tune film -crf 14 -g $rate -bf 0 -pix_fmt yuv420p"

# group WHO REPETITION: RECORDERS processes of WHO at once; appends a row per process to $work/rows.
group() {
  local who=$1 rep=$2 index
  local -a pids=()
  local began; began=$(date +%s.%N)
  for index in $(seq "$recorders"); do
    local name="$who-$rep-$index"
    local -a command
    if [ "$who" = tool ]; then
      command=(ffmpeg -hide_banner -nostdin -nostats -y -progress "$work/$name.progress"
               -re -f lavfi -i "testsrc2=size=1280x720:rate=$rate,format=yuv420p" -re -f lavfi -i "$tone"
               $x264 -c:a aac -b:a 256k -t "$seconds" "$work/$name.mkv")
    else
      local program=$recorder
      [ "$who" = recorder ] || program=${earlier[$((${who#before} - 1))]}
      command=("$program" --size 1280x720 --rate $rate --duration "$seconds" --output "$work/$name.mkv" -y -v 1)
    fi
    /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" taskset -c "$cores" "${command[@]}" \
      >"$work/$name.out" 2>"$work/$name.log" &
    pids+=($!)
  done
  local failed=0
  for index in "${!pids[@]}"; do wait "${pids[$index]}" || { echo "  $who-$rep-$((index + 1)) failed: see $work/$who-$rep-$((index + 1)).log" >&2; failed=1; }; done
  local ended; ended=$(date +%s.%N)
  echo "$who $rep $(awk -v a="$began" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')" >>"$work/groups"
  [ $failed -eq 0 ] || return 1
  for index in $(seq "$recorders"); do
    local name="$who-$rep-$index" file="$work/$who-$rep-$index.mkv"
    local wall user system peak
    read -r wall user system peak <"$work/$name.time"
    local times pictures early duration speed=1 skipped=0
    times=$(ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$file")
    pictures=$(grep -c . <<<"$times")
    early=$(awk -v s="$startup" '$1 < s - 0.0001 { ++n } END { print n + 0 }' <<<"$times")
    duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")
    if [ "$who" = tool ]; then
      speed=$(grep '^speed=' "$work/$name.progress" | tail -1 | cut -d= -f2 | tr -d 'x ')
    else
      skipped=$(grep -o 'video: [0-9]* frames, [0-9]* skipped' "$work/$name.log" | awk '{print $4}')
    fi
    echo "$who $rep $index $wall $user $system $peak $duration $pictures $early $speed ${skipped:-0}" >>"$work/rows"
    rm -f "$file"
  done
}

echo "$(date -u '+%F %T') load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $recorders at once on cores $cores; $repetitions x $seconds s"
: >"$work/rows"
: >"$work/groups"
for rep in $(seq "$repetitions"); do
  order=$(echo $contenders | tr ' ' '\n' | awk -v r="$rep" '{ a[NR - 1] = $0 } END { for (i = 0; i < NR; ++i) print a[(i + r - 1) % NR] }' | tr '\n' ' ')
  for who in $order; do group "$who" "$rep"; done
  echo "  repetition $rep done, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
done

echo "== $recorders recordings of 1280x720 at $rate fps at once on cores $cores, $seconds s each"
for who in $contenders; do
  awk -v w="$who" -v s="$seconds" -v r="$rate" -v u="$startup" '
    function stat(values, n,   i, j, t) {
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && values[j - 1] > values[j]; --j) { t = values[j]; values[j] = values[j - 1]; values[j - 1] = t }
      return sprintf("%.2f [%.2f, %.2f]", n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2, values[1], values[n])
    }
    FILENAME ~ /groups$/ { if ($1 == w) wall[++groups] = $3; next }
    $1 == w {
      ++n
      early[n] = r * u - $10; if (early[n] < 0) early[n] = 0
      lost[n] = r * s - $9; if (lost[n] < 0) lost[n] = 0
      cpu[n] = ($5 + $6) / $8; peak[n] = $7 / 1024; speed[n] = $11
      if (early[n] == 0) ++cleanStart
      if (lost[n] == 0) ++clean
    }
    END {
      if (!n) exit
      printf "  %-8s lost at start %s, in all %s; CPU s per recorded s %s; peak MiB %s; none lost at start in %d of %d, in all in %d; group wall s %s",
             w, stat(early, n), stat(lost, n), stat(cpu, n), stat(peak, n), cleanStart, n, clean, stat(wall, groups)
      if (w == "tool") printf "; speed %s", stat(speed, n)
      printf "\n"
    }' "$work/groups" "$work/rows"
done
echo "$(date -u '+%F %T') load average: $(cut -d' ' -f1-3 /proc/loadavg)"
