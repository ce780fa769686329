#!/usr/bin/env bash
# Checks the progress window and an outcome dialog from outside the process, as
# the X server and a window manager see them, and takes screenshots of both.
# Usage: check_progress_window.sh DEMO SEND_WM_DELETE SCREENSHOT_DIR success|failure key|delete
set -euo pipefail
demo=$1 send_wm_delete=$2 screenshots=$3 outcome=$4 answer=$5
export LC_ALL=C.UTF-8
title='Kestrix® USB - Update'
mkdir -p "$screenshots"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

coproc demo_process { exec "$demo" "$outcome"; }
demo_pid=$demo_process_PID
# Own copies of the pipes: bash closes the coprocess's own when it ends.
exec {demo_out}<&"${demo_process[0]}" {demo_in}>&"${demo_process[1]}"
trap 'kill -KILL "$demo_pid" 2>/dev/null || true' EXIT

# Reads the demo's next line, which must start with the given word; prints the rest.
next_from_demo() {
  local word rest
  read -r -t 30 word rest <&"$demo_out" || fail "the demo printed no '$1' line"
  [ "$word" = "$1" ] || fail "expected '$1' from the demo, got '$word $rest'"
  echo "$rest"
}

property() { xprop -id "$1" "$2"; }

expect_property() {  # window, property, extended regular expression
  property "$1" "$2" | grep -Eq -- "$3" || fail "$2 of $1 does not match '$3': $(property "$1" "$2")"
}

expect_title_type_and_icon() {
  expect_property "$1" _NET_WM_NAME "= \"$title\"\$"
  expect_property "$1" WM_NAME "= \"Kestrix. USB - Update\"\$"
  expect_property "$1" _NET_WM_WINDOW_TYPE "= _NET_WM_WINDOW_TYPE_DIALOG\$"
  [ "$(property "$1" _NET_WM_ICON | grep -c 'Icon (')" = 1 ] || fail "not one icon on $1"
  expect_property "$1" _NET_WM_ICON "Icon \(48 x 48\):"
}

window_info() {  # xwininfo's window argument, field
  xwininfo $1 | sed -n "s/^ *$2: *//p"
}

# The progress window.
progress=$(next_from_demo progress)
expect_title_type_and_icon "$progress"

hints=$(property "$progress" WM_NORMAL_HINTS)
min=$(sed -n 's/.*program specified minimum size: //p' <<<"$hints")
max=$(sed -n 's/.*program specified maximum size: //p' <<<"$hints")
[ -n "$min" ] && [ "$min" = "$max" ] || fail "resizable: minimum '$min', maximum '$max'"

# _MOTIF_WM_HINTS: flags, functions, decorations, ... Functions with bit 0 (all)
# set list what is removed; bit 5 is close.
expect_property "$progress" _MOTIF_WM_HINTS "= 0x[0-9a-f]+, 0x[0-9a-f]+,"
read -r flags functions _ < <(property "$progress" _MOTIF_WM_HINTS | sed 's/.*= //; s/,//g')
(( flags & 1 )) || fail "_MOTIF_WM_HINTS carries no functions: flags $flags"
(( (functions & 0x21) == 0x21 )) || fail "close is not removed: functions $functions"

screen_width=$(window_info -root Width)
screen_height=$(window_info -root Height)
x=$(window_info "-id $progress" 'Absolute upper-left X')
y=$(window_info "-id $progress" 'Absolute upper-left Y')
width=$(window_info "-id $progress" Width)
height=$(window_info "-id $progress" Height)
centre_x=$(( (screen_width - width) / 2 ))
centre_y=$(( (screen_height - height) / 2 ))
(( x >= centre_x - 1 && x <= centre_x + 1 && y >= centre_y - 1 && y <= centre_y + 1 )) ||
  fail "not centred: ${width}x$height at $x,$y on ${screen_width}x$screen_height"

/usr/bin/import -window "$progress" "$screenshots/progress-window-$outcome.png"

# finishProgress: the window goes by itself.
echo finish >&"$demo_in"
for _ in $(seq 100); do
  xwininfo -id "$progress" >/dev/null 2>&1 || break
  sleep 0.1
done
! xwininfo -id "$progress" >/dev/null 2>&1 || fail "the progress window stayed after finishProgress"

# The outcome dialog.
dialog=$(next_from_demo dialog)
expect_title_type_and_icon "$dialog"
/usr/bin/import -window "$dialog" "$screenshots/dialog-$outcome.png"

case $answer in
  key)
    xdotool key --window "$dialog" Return
    expected=-5
    ;;
  delete)
    "$send_wm_delete" "$dialog"
    expected=-4
    ;;
esac
response=$(next_from_demo response)
[ "$response" = "$expected" ] || fail "answered by $answer: response $response, expected $expected"
wait "$demo_pid" || fail "the demo ended with status $?"
echo "ok: $outcome dialog answered by $answer; screenshots in $screenshots"
