#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking CaptureUtil needs.
# Idempotent: packages already installed are skipped, and the package lists are refreshed
# only when something is missing and apt cannot find it.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build doxygen
  clang libclang-rt-14-dev
  libboost-dev libboost-thread-dev libboost-chrono-dev libboost-system-dev
  libgoogle-glog-dev libgflags-dev
  qtbase5-dev
  libavcodec-dev libavformat-dev libavfilter-dev libavdevice-dev
  libswscale-dev libswresample-dev libavutil-dev
  ffmpeg
  libudev-dev udev
  libpulse-dev pulseaudio pulseaudio-utils
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  x11-xserver-utils
  xvfb x11-utils libx11-dev libxext-dev
  gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good gstreamer1.0-libav
  util-linux procps time
  libpipewire-0.3-dev libspa-0.2-dev pipewire pipewire-bin wireplumber
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-pipewire
  dbus-daemon dbus-bin sway swaybg xdg-desktop-portal xdg-desktop-portal-wlr
  foot fonts-dejavu-core gstreamer1.0-plugins-ugly
  nginx libnginx-mod-rtmp
  mediainfo python3-mutagen vlc-bin vlc-plugin-base
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# An old or empty package list cannot resolve the names: refresh it once, only then.
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
