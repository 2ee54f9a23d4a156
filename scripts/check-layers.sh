#!/usr/bin/env bash
# Fails when a folder includes a header of a folder above it. The layers, lowest first; a
# folder may include its own headers and those of any lower rank, never those of its own rank
# or higher:
#
#   0  platform/foundation                 reference counting, properties, strings, up-time
#   1  platform/media, platform/linux      FFmpeg's media framework; the Linux services' clients
#   2  platform/capture, platform/win      capture types on media; the Windows-named stand-ins on linux
#   3  interfaces                          the contracts of the plug-in boundary
#   4  CaptureUtil                         the plug-in
#   5  backend, hostsupport                the reference back end, a client of the plug-in; what
#                                          every host needs (registry, loading, posted reports)
#   6  host                                capture-record
#
# tests/, bench/, fuzz/ and examples/ may include anything; nothing in a layer includes them.
# Every C or C++ file of the tree is read (those git knows of, tracked or not ignored), so that
# a new folder has to be given a place here before it can hold code.
#   scripts/check-layers.sh          checks the tree it is in
#   scripts/check-layers.sh DIR      checks the tree at DIR
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$root"

declare -A rank=(
  [platform/foundation]=0
  [platform/media]=1 [platform/linux]=1
  [platform/capture]=2 [platform/win]=2
  [interfaces]=3
  [CaptureUtil]=4
  [backend]=5 [hostsupport]=5
  [host]=6
)
free_folders=" tests bench fuzz examples "
top=100

# The layer of a path relative to the root: prints "<rank> <folder>", rank $top for the free
# folders, nothing for a path in no known folder.
layer_of() {
  local path=$1 first=${1%%/*} folder
  if [[ $first == platform ]]; then
    folder=${path#platform/}
    folder=platform/${folder%%/*}
  else
    folder=$first
  fi
  if [[ -n ${rank[$folder]+set} ]]; then
    echo "${rank[$folder]} $folder"
  elif [[ $free_folders == *" $first "* ]]; then
    echo "$top $first"
  fi
}

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp' |
    while read -r file; do [[ -f $file ]] && echo "$file"; done)
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' \
    -o -name '*.cc' -o -name '*.cpp' \) -print | sed 's|^\./||')
fi

include_pattern='include[[:space:]]*[<"]([^">]+)[">]'
failures=0
for file in "${files[@]}"; do
  read -r from_rank from_folder <<<"$(layer_of "$file")" || true
  if [[ -z ${from_rank:-} ]]; then
    echo "$file: in no layer: give its folder a place in scripts/check-layers.sh" >&2
    failures=$((failures + 1))
    continue
  fi
  [[ $from_rank == "$top" ]] && continue
  dir=$(dirname "$file")
  while IFS=: read -r line text; do
    [[ $text =~ $include_pattern ]] || continue
    included=${BASH_REMATCH[1]}
    # A quoted include is looked for beside the file first, then from the root, as the
    # compiler does with the root on its include path; an angle include from the root only.
    target=""
    if [[ $text == *'"'* && -f $dir/$included ]]; then
      target=$(realpath -m --relative-to="$root" "$dir/$included")
    elif [[ -f $included ]]; then
      target=$(realpath -m --relative-to="$root" "$included")
    fi
    [[ -z $target || $target == ../* ]] && continue
    read -r to_rank to_folder <<<"$(layer_of "$target")" || true
    [[ -z ${to_rank:-} || $to_folder == "$from_folder" ]] && continue
    if ((to_rank >= from_rank)); then
      echo "$file:$line: includes $target: $from_folder may not include $to_folder" >&2
      failures=$((failures + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$file" || true)
done

if ((failures > 0)); then
  echo "check-layers: $failures include(s) against the layer order (see scripts/check-layers.sh)" >&2
  exit 1
fi
echo "check-layers: ${#files[@]} files, every include points down"
