#!/usr/bin/env bash
# Whole console runs of the updater against the simulated token with a 2 MiB
# image, beside `unzip -p` extracting the same entries from the same archive.
#
#   bench/whole_run.sh [BUILD_DIR] [RUNS]      (defaults: build-bench, 5)
#
# Each round runs the updater once and the baseline once, and prints the
# medians over the rounds:
# - the updater's own CPU time (user + system) and peak resident memory, apart
#   from the shell and killall children it starts and waits for (given apart);
# - its wall time from start to end minus the waits it asked for (1 s + 3 s +
#   3 s + 4 s in console mode), counted from its own nanosleep calls;
# - the same CPU time and peak for `unzip -p` with its output to /dev/null.
# WAIT_DIVISOR=N shortens every wait to 1/N (for a quick check); what is
# subtracted is then the shortened waits.
# CALLGRIND=1 adds one more round of each under valgrind's callgrind and prints
# the instructions each executed, a figure that does not depend on the load.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-bench}")
runs=${2:-5}
divisor=${WAIT_DIVISOR:-1}

work=$(mktemp -d /tmp/kestrix-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The package: a 2 MiB image, a version, and stand-ins for the application.
app="$work/app"
mkdir -p "$app/.bin/.locale/de/LC_MESSAGES" "$app/.bin/.locale/pl/LC_MESSAGES"
printf '#!/bin/sh\nexit 0\n' >"$app/Kestrix"
printf '#!/bin/sh\nexit 0\n' >"$app/.bin/KXGUI"
chmod 0755 "$app/Kestrix" "$app/.bin/KXGUI"
printf 'de catalogue\n' >"$app/.bin/.locale/de/LC_MESSAGES/KXGUI.mo"
printf 'pl catalogue\n' >"$app/.bin/.locale/pl/LC_MESSAGES/KXGUI.mo"
head -c 2097152 /dev/urandom >"$work/image.bin"
# The file must be named kestrix-update: the preloaded recorders watch that name.
package="$work/kestrix-update"
"$build/kestrix-pack" build --updater "$build/kestrix-update" --image "$work/image.bin" \
  --version 5F000000 --app "$app" -o "$package" >/dev/null

# A stand-in for killall first on PATH: no process of the machine is stopped.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/killall"
chmod 0755 "$work/bin/killall"

# The archive as the updater extracts it: everything after the second marker.
marker_end=$(($(grep -obUa KXDATBEG "$package" | sed -n 2p | cut -d: -f1) + 8))
tail -c +$((marker_end + 1)) "$package" >"$work/archive.zip"
entries=(KXFwUpdateImg.bin updver DATA/Kestrix DATA/.bin/KXGUI
  DATA/.bin/.locale/de/LC_MESSAGES/KXGUI.mo DATA/.bin/.locale/pl/LC_MESSAGES/KXGUI.mo)

for round in $(seq "$runs"); do
  home="$work/home-$round"
  mkdir -p "$home"
  status=0
  HOME="$home" PATH="$work/bin:$PATH" LD_PRELOAD="$build/tests/observe_preload.so:$build/bench/own_usage_preload.so" \
    KX_OBSERVE_LOG="$work/waits-$round" KX_WAIT_DIVISOR="$divisor" \
    KX_OWN_USAGE_LOG="$work/own.log" \
    "$build/kestrix-tokensim" --no-types --report "$work/report-$round" -- \
    "$build/bench/measure_run" "$work/updater.log" "$package" --nogui \
    >"$work/output-$round" 2>"$work/errors-$round" || status=$?
  if [ "$status" != 0 ] || ! grep -q "Update successfully performed" "$work/output-$round" ||
    ! grep -q "^finished yes" "$work/report-$round"; then
    echo "round $round: the update did not succeed (exit status $status)" >&2
    cat "$work/output-$round" "$work/errors-$round" "$work/report-$round" >&2
    exit 1
  fi
  awk -v d="$divisor" '$1 == "wait" { sum += $2 } END { printf "%.6f\n", sum / d / 1000 }' \
    "$work/waits-$round" >>"$work/waits.log"

  # The start (CPU time to the opening of its own file for the package) is
  # measured in a run without the simulated token, whose preload library would
  # come first and hide that opening from ours; it ends at "no token".
  mkdir -p "$work/bare-$round"
  HOME="$work/bare-$round" PATH="$work/bin:$PATH" \
    LD_PRELOAD="$build/bench/own_usage_preload.so:$build/tests/observe_preload.so" \
    KX_OBSERVE_LOG=/dev/null KX_WAIT_DIVISOR=100 KX_OWN_USAGE_LOG="$work/bare.log" \
    "$package" --nogui >/dev/null

  "$build/bench/measure_run" "$work/unzip.log" unzip -p "$work/archive.zip" "${entries[@]}" >/dev/null
done

if [ "${CALLGRIND:-0}" = 1 ]; then
  mkdir -p "$work/home-callgrind"
  HOME="$work/home-callgrind" PATH="$work/bin:$PATH" "$build/kestrix-tokensim" --no-types --report "$work/report-callgrind" -- \
    valgrind --tool=callgrind --callgrind-out-file="$work/updater.callgrind" "$package" --nogui \
    >/dev/null 2>&1
  grep -q "^finished yes" "$work/report-callgrind"
  valgrind --tool=callgrind --callgrind-out-file="$work/unzip.callgrind" \
    unzip -p "$work/archive.zip" "${entries[@]}" >/dev/null 2>&1
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure_run: wall user sys peak_kib; own_usage: user sys peak_kib child_user child_sys
updater_cpu=$(awk '{ print $1 + $2 }' "$work/own.log" | median)
updater_rss=$(awk '{ print $3 }' "$work/own.log" | median)
children_cpu=$(awk '{ print $4 + $5 }' "$work/own.log" | median)
start_cpu=$(awk '{ print $6 + $7 }' "$work/bare.log" | median)
waits=$(median <"$work/waits.log")
paste "$work/updater.log" "$work/waits.log" | awk '{ print $1 - $5 }' | sort -g >"$work/beyond.log"
beyond_waits=$(median <"$work/beyond.log")
beyond_range=$(awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%.1f-%.1f", low * 1000, high * 1000 }' "$work/beyond.log")
unzip_cpu=$(awk '{ print $2 + $3 }' "$work/unzip.log" | median)
unzip_rss=$(awk '{ print $4 }' "$work/unzip.log" | median)

awk -v runs="$runs" -v cpu="$updater_cpu" -v rss="$updater_rss" -v children="$children_cpu" -v start="$start_cpu" \
  -v waits="$waits" -v beyond="$beyond_waits" -v range="$beyond_range" -v ucpu="$unzip_cpu" -v urss="$unzip_rss" 'BEGIN {
  printf "medians of %d rounds\n", runs
  printf "updater CPU (user+sys), own:          %7.1f ms\n", cpu * 1000
  printf "  its shell and killall children:     %7.1f ms\n", children * 1000
  printf "  of it, to the package read:         %7.1f ms (goal < 2 ms)\n", start * 1000
  printf "unzip -p CPU (user+sys):              %7.1f ms\n", ucpu * 1000
  printf "CPU ratio updater / unzip -p:         %7.2f   (with children %.2f; goal < 0.75)\n", cpu / ucpu, (cpu + children) / ucpu
  printf "updater wall time beyond its waits:   %7.1f ms (rounds %s ms; waits %.3f s; goal < 100 ms)\n", beyond * 1000, range, waits
  printf "updater peak resident memory:         %7.1f MiB (goal < 9 MiB)\n", rss / 1024
  printf "unzip -p peak resident memory:        %7.1f MiB (ratio %.2f)\n", urss / 1024, rss / urss
}'
if [ "${CALLGRIND:-0}" = 1 ]; then
  updater_instructions=$(sed -n 's/^summary: //p' "$work/updater.callgrind")
  unzip_instructions=$(sed -n 's/^summary: //p' "$work/unzip.callgrind")
  awk -v u="$updater_instructions" -v z="$unzip_instructions" 'BEGIN {
    printf "instructions, updater / unzip -p:     %.1f M / %.1f M = %.2f\n", u / 1e6, z / 1e6, u / z
  }'
fi
