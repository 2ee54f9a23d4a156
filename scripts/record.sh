#!/usr/bin/env bash
# Installs what is needed, builds capture-record, and records: with no arguments, 5 s of the
# test devices (a moving picture and a tone) into a new capture-YYYY-MM-DD_HH-MM-SS.mkv in
# the current folder. Arguments go to capture-record (scripts/record.sh --help lists them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh" >&2
(
  cd "$root"
  cmake --preset default >/dev/null
  cmake --build --preset default --target capture-record -j "$(nproc)" >&2
)
exec "$root/build/default/host/capture-record" "$@"
