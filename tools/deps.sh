#!/usr/bin/env bash
# Installs the Debian packages the build, the launcher and the tests need, when missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format clang-19 libclang-rt-19-dev libc++-19-dev libc++abi-19-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libegl-dev webkit2gtk-driver
  libcurl4-openssl-dev libssl-dev libbrotli-dev nlohmann-json3-dev libasio-dev
  libgtest-dev googletest libcpp-httplib-dev
  xvfb xauth x11-utils xdotool imagemagick
  openbox icnsutils
  nginx-light openssl curl unzip zip attr psmisc python3 e2fsprogs
  squid  # the proxy test runs its own, on a port of its own
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The page toolchain needs Node 20 or newer; Debian's own is only a fallback for bare machines.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
  echo "[deps] installing: ${missing[*]}" >&2
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
