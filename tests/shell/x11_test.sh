#!/usr/bin/env bash
# The real shell under a virtual X display with a window manager and a tray
# host: the main window and the overlay exist with their properties, the
# pages' calls are answered (the page only relabels the tray after its
# earlier calls came back), a second launch forwards "--paste-last" (and one
# with a bad argument fails with the parse error on standard error), the tray
# icon docks, closing the main window only hides it, and --quit, SIGTERM and
# SIGINT each end it with code 0 (and, in the sanitizer builds, no report).
# Usage: x11_test.sh QUORRIL TRAY_HOST. Every process started here is
# stopped here, by its process id.
set -u
exe="$1"
tray_host="$2"
work="$(mktemp -d)"
. "$(dirname "${BASH_SOURCE[0]}")/../stop-job.sh"
cleanup() {
  stop_jobs
  rm -rf "$work"
}
trap cleanup EXIT
for tool in Xvfb openbox xwininfo xprop xdotool; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

# A free display number.
for n in $(seq 90 140); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
export DISPLAY="$display"
for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
openbox >"$work/openbox.log" 2>&1 &
"$tray_host" >"$work/tray.log" 2>&1 &
for _ in $(seq 50); do grep -q ready "$work/tray.log" && break; sleep 0.1; done

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" \
  XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_DATA_HOME/com.tandrel.quorril" && mkdir -m 700 "$XDG_RUNTIME_DIR"
printf '{"overlay_mode": "always", "log_level": "debug"}' >"$XDG_DATA_HOME/com.tandrel.quorril/settings.json"

"$exe" >"$work/app.log" 2>&1 &
app=$!
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
wait_for() {  # seconds command...
  local t="$1"; shift
  for _ in $(seq $((t * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
job_ended() { ! job_running "$1"; }
window_id() { xdotool search --classname "$1" 2>/dev/null | head -1; }
has_window() { [ -n "$(window_id "$1")" ]; }

wait_for 20 grep -q "Showing main window (manual launch)" "$work/app.log" || fail "no start"
wait_for 10 has_window main || fail "no main window"
main_id="$(window_id main)"
wait_for 10 has_window recording_overlay || fail "no overlay window"
overlay_id="$(window_id recording_overlay)"

if [ -n "$main_id" ]; then
  info="$(xwininfo -id "$main_id")"
  grep -q "Width: 940" <<<"$info" && grep -q "Height: 768" <<<"$info" || fail "main size: $info"
  props="$(xprop -id "$main_id")"
  grep -q 'WM_NAME(UTF8_STRING) = "Quorril"' <<<"$props" || grep -q '_NET_WM_NAME(UTF8_STRING) = "Quorril"' <<<"$props" || fail "main title"
  grep -q "program specified minimum size: 890 by 720" <<<"$props" || fail "main minimum size: $(grep -A3 NORMAL_HINTS <<<"$props")"
  echo "ok   main window"
fi
if [ -n "$overlay_id" ]; then
  wait_for 5 bash -c "xwininfo -id $overlay_id | grep -q IsViewable" || fail "overlay not shown (overlay_mode always)"
  info="$(xwininfo -id "$overlay_id")"
  grep -q "Width: 450" <<<"$info" && grep -q "Height: 200" <<<"$info" || fail "overlay size: $info"
  grep -q "Absolute upper-left X:  415" <<<"$info" && grep -q "Absolute upper-left Y:  560" <<<"$info" || fail "overlay place: $info"
  props="$(xprop -id "$overlay_id")"
  grep -q "_NET_WM_STATE_ABOVE" <<<"$props" || fail "overlay not always on top"
  grep -q "_NET_WM_STATE_SKIP_TASKBAR" <<<"$props" || fail "overlay in the taskbar"
  grep -q '"Recording"' <<<"$props" || fail "overlay title"
  grep -q "_MOTIF_WM_HINTS" <<<"$props" || fail "overlay decorations"
  echo "ok   overlay window"
fi

# The page awaits its earlier calls before it relabels the tray.
wait_for 20 grep -q "Command set_tray_menu_labels from main" "$work/app.log" || fail "no round trip from the page"
grep -q "Command get_all_settings from main" "$work/app.log" || fail "page did not read the settings"
echo "ok   page calls answered"

wait_for 10 grep -q "docked" "$work/tray.log" || fail "tray icon not docked"
echo "ok   tray icon"

DISPLAY="$display" timeout 10 "$exe" --paste-last >"$work/second.log" 2>&1 || fail "second launch: $(cat "$work/second.log")"
wait_for 10 grep -q "CLI dispatch (hot): PasteLast" "$work/app.log" || fail "--paste-last not forwarded"
echo "ok   second launch forwarded"

# A second launch with a bad argument says so and fails, and still hands the
# arguments over (the running instance logs the error and shows its window).
DISPLAY="$display" timeout 10 "$exe" --llm-mode 7 >"$work/bad.out" 2>"$work/bad.err"
bad_code=$?
[ "$bad_code" -eq 1 ] || fail "a bad second launch exited with $bad_code"
grep -q "Invalid prompt '7'" "$work/bad.err" || fail "no parse error on standard error: $(cat "$work/bad.err")"
wait_for 10 grep -q "Invalid prompt '7'" "$work/app.log" || fail "the bad arguments were not handed over"
echo "ok   bad second launch reported"

if [ -n "$main_id" ]; then
  # The window manager's close (Alt+F4) sends the close request.
  xdotool windowactivate --sync "$main_id" key alt+F4
  sleep 1
  job_running "$app" || fail "closing the main window ended the program"
  xwininfo -id "$main_id" 2>/dev/null | grep -q IsViewable && fail "the closed main window is still shown"
  echo "ok   close hides"
  # A left click on the tray icon brings the main window back. GTK may dock
  # anew once the host answers; the last icon docked is the live one.
  shown=0
  for _ in 1 2 3; do
    icon="$(awk '/docked/ {print $2}' "$work/tray.log" | tail -1)"
    xdotool mousemove --window "$icon" 8 8 click 1
    if wait_for 2 bash -c "xwininfo -id $main_id | grep -q IsViewable"; then shown=1; break; fi
  done
  if [ "$shown" = 1 ]; then
    echo "ok   tray click shows the main window"
  else
    fail "tray click did not show the main window ($(cat "$work/tray.log" | tr '\n' ' '))"
  fi
fi
if [ -n "${QUORRIL_SHOTS:-}" ]; then
  import -window root "$QUORRIL_SHOTS/x11.png" 2>/dev/null
fi

timeout 10 "$exe" --quit >/dev/null 2>&1
wait_for 10 job_ended "$app" || fail "--quit did not end the program"
wait "$app"
code=$?
[ "$code" -eq 0 ] || fail "--quit ended the program with $code"

# SIGTERM (a logout, kill) and SIGINT (Ctrl+C) end it as --quit does: exit
# code 0, and under the sanitizer builds no report at exit.
sanitizer_report() { grep -E "ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer" "$1"; }
if sanitizer_report "$work/app.log" >/dev/null; then
  fail "sanitizer report after --quit: $(sanitizer_report "$work/app.log" | head -3 | tr '\n' ' ')"
fi
for signal in TERM INT; do
  log="$work/app-$signal.log"
  "$exe" >"$log" 2>&1 &
  app=$!
  wait_for 20 grep -q "Showing main window (manual launch)" "$log" || fail "no start before SIG$signal"
  kill "-$signal" "$app"
  wait_for 15 job_ended "$app" || fail "SIG$signal did not end the program"
  wait "$app"
  code=$?
  [ "$code" -eq 0 ] || fail "SIG$signal ended the program with $code"
  grep -q "Termination requested: quitting" "$log" || fail "SIG$signal was not handled as a quit"
  if sanitizer_report "$log" >/dev/null; then
    fail "sanitizer report after SIG$signal: $(sanitizer_report "$log" | head -3 | tr '\n' ' ')"
    sed -n '/ERROR: \|runtime error:\|WARNING: ThreadSanitizer/,+25p' "$log" | head -60
  fi
done
[ "$fails" = 0 ] && echo "ok   SIGTERM and SIGINT end the program like --quit"
if [ "$fails" != 0 ]; then
  echo "--- app log"; grep -v log-record "$work/app.log" | grep -v "\] Command " | tail -30
fi
[ "$fails" = 0 ]
