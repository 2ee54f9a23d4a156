#!/usr/bin/env bash
# The screen at the peers' cost: a 1920x1080 Xvfb screen at 60 fps kept moving by
# screen-motion, recorded for 10 s on two cores by capture-record into QuickTime Animation
# (.mov) and into H.264, and by FFmpeg's command-line tool (x11grab) with the same codecs, in
# the same run (throughput.sh measures; its repetitions interleave the contenders). Prints the
# table of medians, each figure of capture-record against the tool's, and whether the goal is
# met: at most 1.1x the tool's CPU and 1.5x its peak memory, and no more pictures missing. A
# contender that keeps fewer pictures (the tool duplicates those it grabbed too late) does less
# work for its CPU figure: the CPU per picture kept says what each picture cost.
#
#   bench/record/screen-table.sh [REPETITIONS] [SECONDS]    # default 5 repetitions of 10 s
# Environment: CORES (0,1), SIDE_CORES (6,7: the server and screen-motion), BUILD, KEEP, as
# throughput.sh takes them. Exit status 0 whether or not the goal is met; 1 when a run failed.
set -euo pipefail
cd "$(dirname "$0")/../.."

repetitions=${1:-5}
seconds=${2:-10}
cores=${CORES:-0,1}
work=${KEEP:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

CASES="screen-qtrle screen-h264" CORE_SETS="$cores" KEEP="$work" \
  bench/record/throughput.sh "$repetitions" "$seconds" | tee "$work/throughput.txt"

# rows: case cores who rep wall user system peak(KiB) duration pictures made-up skipped speed rate
echo
echo "| 1080p60 Xvfb screen with moving content, ${seconds} s, cores $cores | CPU s per recorded s | peak memory | pictures missing | CPU ms per picture kept |"
echo "|---|---|---|---|---|"
awk -v seconds="$seconds" -v cores="$cores" '
  function median(values, n,   i, j, t) {
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && values[j - 1] > values[j]; --j) { t = values[j]; values[j] = values[j - 1]; values[j - 1] = t }
    return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
  }
  $2 == cores && ($3 == "recorder" || $3 == "tool") {
    key = $1 SUBSEP $3
    n = ++count[key]
    cpu[key, n] = ($6 + $7) / $9
    peak[key, n] = $8 / 1024
    lost = $14 * seconds - ($10 - $11)
    missing[key, n] = lost < 0 ? 0 : lost
    kept = $10 - $11
    perPicture[key, n] = kept > 0 ? ($6 + $7) * 1000 / kept : 0
  }
  function row(label, c, w,   key, n, i, a, b, m, p) {
    key = c SUBSEP w
    n = count[key]
    if (!n) return
    for (i = 1; i <= n; ++i) { a[i] = cpu[key, i]; b[i] = peak[key, i]; m[i] = missing[key, i]; p[i] = perPicture[key, i] }
    figure[key, "cpu"] = median(a, n); figure[key, "peak"] = median(b, n); figure[key, "missing"] = median(m, n)
    figure[key, "picture"] = median(p, n)
    printf "| %s | %.2f | %.0f MiB | %.0f of %d | %.2f |\n", label, figure[key, "cpu"], figure[key, "peak"], figure[key, "missing"],
           seconds * 60, figure[key, "picture"]
  }
  function verdict(c, name,   r, t, cpu_ratio, peak_ratio, ok) {
    r = c SUBSEP "recorder"; t = c SUBSEP "tool"
    if (!count[r] || !count[t]) return
    cpu_ratio = figure[r, "cpu"] / figure[t, "cpu"]
    peak_ratio = figure[r, "peak"] / figure[t, "peak"]
    ok = cpu_ratio <= 1.1 && peak_ratio <= 1.5 && figure[r, "missing"] <= figure[t, "missing"]
    printf "%s: CPU %.2fx the tool'"'"'s (at most 1.1x; %.2fx a picture kept), peak memory %.2fx (at most 1.5x), pictures missing %.0f against %.0f: goal %s\n",
           name, cpu_ratio, figure[r, "picture"] / figure[t, "picture"], peak_ratio, figure[r, "missing"], figure[t, "missing"],
           ok ? "met" : "NOT met"
  }
  END {
    row("capture-record, .mov (QuickTime Animation)", "screen-qtrle", "recorder")
    row("ffmpeg x11grab, QuickTime Animation (argb)", "screen-qtrle", "tool")
    row("capture-record, H.264", "screen-h264", "recorder")
    row("ffmpeg x11grab, H.264", "screen-h264", "tool")
    print ""
    verdict("screen-qtrle", "QuickTime Animation")
    verdict("screen-h264", "H.264")
  }' "$work/rows"
