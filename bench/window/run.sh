#!/usr/bin/env bash
# The launcher's window figures in one run, printed, never checked by test.sh:
#  1. during a full-speed install of a large Torvane, through the E2E harness: the page's frame
#     intervals (p50/p95), the install-progress events delivered to it, and the PSS of the whole
#     process tree (launcher, WebKit web and network processes), idle and while downloading; the
#     CPU the tree uses over 20 s on the first screen with nothing pressed; and the download rate
#     against the same archive installed headless by meridane-invoke just before, each download
#     done N times, the window's and the headless one's alternating, each 10 s after the last
#     clean-up, and the best of each compared: on this virtual machine a download's rate swings
#     by half from one to the next with what the host does (memory it took back and hands over
#     again page by page, how it places the two virtual cores), and such a swing only ever slows
#     a download down;
#  2. cold start to first paint of the launcher against a bare WebKitGTK window: to the first
#     frame with text as the page begins it, and to that frame reaching the window.
#
#   bench/window/run.sh [--size MIB] [--runs N] [--downloads N] [--cold-start-only]
#                       [--install-only] [--renderer default|no-dmabuf] [--against LAUNCHER]
#        (defaults: 1024 MiB, 7 cold starts each, 3 downloads each way, both renderers)
#
# --against measures another build of the launcher (a copy of an earlier bundle's executable)
# beside this one, in the same run and under the same load, labelled "before".
#
# Builds the test flavour (automation allowed, folders under ~/.cache/meridane-e2e) optimised with
# debug info, in build/window-bench, so that figures are not those of a debug build and perf can
# read the stacks. Takes ~/.cache/meridane-e2e.lock, as the E2E suites do, while it uses the test
# flavour's folders and service port. Starts its own X server, window manager and driver.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

size=1024
runs=7
downloads=3
install=1
cold=1
renderers=(default no-dmabuf)
against=
while (($#)); do
  case $1 in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --downloads) downloads=$2; shift 2 ;;
    --cold-start-only) install=0; shift ;;
    --install-only) cold=0; shift ;;
    --renderer)
      case $2 in default | no-dmabuf) renderers=("$2") ;; *) echo "unknown renderer: $2" >&2; exit 2 ;; esac
      shift 2 ;;
    --against) against=$(realpath "$2"); shift 2 ;;
    *) echo "usage: bench/window/run.sh [--size MIB] [--runs N] [--downloads N] [--cold-start-only] [--install-only] [--renderer default|no-dmabuf] [--against LAUNCHER]" >&2; exit 2 ;;
  esac
done

step() { printf '[window-bench] %s\n' "$*" >&2; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b + 0 > a + 0) ? b : a }'; }

# wait_until, start_xvfb, start_window_manager, start_webdriver
# shellcheck source=tests/e2e/lib/display.sh
source tests/e2e/lib/display.sh

build=$root/build/window-bench
step "building the test flavour, optimised, in $build"
cmake --preset e2e -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIDANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target meridane-launcher meridane-invoke
launcher="$build/Meridane Launcher.app/Contents/MacOS/meridane-launcher"

tools=$build/window
mkdir -p "$tools"
webkit_flags=$(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
flags=(-O2 -g -Wall -Wextra -Werror)
# shellcheck disable=SC2086 # pkg-config's flags are words
cc "${flags[@]}" -fPIC -shared -o "$tools/first-paint-probe.so" bench/window/first_paint_probe.c $webkit_flags -ldl
# shellcheck disable=SC2086
cc "${flags[@]}" -o "$tools/bare-window" bench/window/bare_window.c $webkit_flags
c++ -std=c++20 "${flags[@]}" -Wconversion -o "$tools/window-cold-start" bench/window/cold_start.cpp

# The test flavour's folders and port are shared with the E2E suites. Long-lived children must
# not inherit the lock's descriptor, or it would outlive this script: they all get 8>&-.
e2e_root=$HOME/.cache/meridane-e2e
install -d -m 700 "$e2e_root"
exec 8>"$e2e_root.lock"
if ! flock -n 8; then
  step "waiting for $e2e_root.lock (an E2E suite is using the test folders)"
  flock -w 1800 8
fi

work=$(mktemp -d)
pids=()
service=(tools/download-service/service.sh --state-dir "$e2e_root/service" --port 8444)
started_service=0
cleanup() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((install)); then
    "${service[@]}" throttle off >/dev/null 2>&1 8>&- || true
    "${service[@]}" reset >/dev/null 2>&1 8>&- || true
    ((started_service == 0)) || "${service[@]}" stop >/dev/null 2>&1 8>&- || true
    rm -rf "$e2e_root/Applications/Torvane.app"
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT INT TERM

# WebKit's own renderer settings for everything measured here: launchers get the driver's
# environment, so a variable exported now would reach them all. The frame figures are taken
# twice: as WebKit and the launcher choose when nothing is set ("default": without a GPU device
# the launcher picks WebKit's shared-memory renderer itself), and with
# WEBKIT_DISABLE_DMABUF_RENDERER=1 set from outside, as tests/e2e/run.sh does.
unset WEBKIT_DISABLE_DMABUF_RENDERER WEBKIT_DISABLE_COMPOSITING_MODE

step "starting Xvfb, openbox and WebKitWebDriver"
start_xvfb
start_window_manager
start_webdriver
subjects=("$launcher")
[ -z "$against" ] || subjects+=("$against")

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u +%H:%M:%SZ)"
if ((install)); then
  "${service[@]}" status >/dev/null 2>&1 || started_service=1
  mkdir -p "$e2e_root/Applications"
  "${service[@]}" start 8>&- >/dev/null
  "${service[@]}" throttle off 8>&- >/dev/null
  step "publishing Torvane 9.0.0 with $size MiB of payload"
  "${service[@]}" publish torvane 9.0.0 --size "$size" 8>&- >/dev/null
  rm -rf "$e2e_root/Applications/Torvane.app"
  # One install, not counted: the first download after publishing ran at half the speed of the
  # next, which skewed the first ratio.
  timeout 300 node bench/window/headless.mjs "$build/meridane-invoke" "$size" 8>&- >/dev/null
  rm -rf "$e2e_root/Applications/Torvane.app"

  for mode in "${renderers[@]}"; do
    for subject in "${subjects[@]}"; do
      label=
      [ "$subject" = "$launcher" ] || label=" [before: $subject]"
      if [ "$mode" = default ]; then
        echo "== the real window during a full-speed install of Torvane ($size MiB), WebKit's default renderer$label"
      else
        echo "== the same with WEBKIT_DISABLE_DMABUF_RENDERER=1$label"
      fi
      echo "   load average $(cut -d' ' -f1-3 /proc/loadavg)"
      # Each measured download starts the same time after the files of the one before were
      # deleted. This virtual machine's host takes freed memory back within seconds, and the first
      # write to such a page waits for the host to hand it over again: when the headless download
      # came right after a clean-up and the window's 25 s later, perf showed the window's download
      # thread spending 2.7 s of its 4.9 s of CPU writing into such pages and the headless one 0.2 s.
      settle=10
      best_headless=0
      best_window=0
      for ((run = 1; run <= downloads; run++)); do
        sleep "$settle"
        headless=$(timeout 300 node bench/window/headless.mjs "$build/meridane-invoke" "$size" 8>&-)
        rm -rf "$e2e_root/Applications/Torvane.app"
        sed '$d' <<<"$headless"
        best_headless=$(best "$best_headless" "$(tail -n 1 <<<"$headless")")
        extra=()
        if ((run > 1)); then
          echo "-- again, the download alone ($run of $downloads)"
          extra=(--download-only)
        elif [ "$mode" = default ] && [ "$subject" = "$launcher" ]; then
          extra=(--repaint-cost)
        fi
        sleep "$settle"
        window=$(E2E_LAUNCHER=$subject WINDOW_BENCH_MIB=$size \
          timeout 900 node bench/window/frames.mjs "--$mode" "${extra[@]}" 8>&-)
        rm -rf "$e2e_root/Applications/Torvane.app"
        echo "$window"
        best_window=$(best "$best_window" "$(sed -n 's/^download: .*(\([0-9.]*\) MB\/s)$/\1/p' <<<"$window")")
      done
      awk -v w="$best_window" -v h="$best_headless" -v n="$downloads" 'BEGIN {
        r = w / h
        printf "download rate window / headless: %.2f (%.0f / %.0f MB/s, the best of %d downloads each)\n", r, w, h, n
        printf "goal download rate >= 0.7 x headless: %s (%.2f)\n", (r >= 0.7 ? "met" : "MISSED"), r
      }'
    done
  done
fi

((cold)) || exit 0
echo "== cold start (launcher: $(basename "$build") build; both under the same probe, WebKit's default renderer)"
echo "   load average $(cut -d' ' -f1-3 /proc/loadavg)"
home=$(mktemp -d "$work/home.XXXX")
cold_start() {
  HOME=$home PATH="$root/tools/macos-shims:$PATH" TMPDIR=$work \
    "$tools/window-cold-start" "$tools/first-paint-probe.so" "$@"
}
# "plain": the launcher with the glass, the glows' blur and the pulse switched off, to tell what
# the look costs the first frame.
before=()
[ -z "$against" ] || before=(before "$against")
# "bare-shm": the bare window under the shared-memory renderer, which the launcher picks for
# itself on a machine without a GPU, to tell the renderer's share from the launcher's own.
cold_start "$runs" launcher "$launcher" bare "$tools/bare-window" \
  plain "$launcher" 'FIRST_PAINT_PROBE_CSS=*,*::before,*::after{animation:none!important;filter:none!important;backdrop-filter:none!important}' \
  bare-shm "$tools/bare-window" WEBKIT_DISABLE_DMABUF_RENDERER=1 \
  "${before[@]}"
echo "   load average $(cut -d' ' -f1-3 /proc/loadavg)"
