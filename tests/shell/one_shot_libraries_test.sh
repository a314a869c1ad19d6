#!/usr/bin/env bash
# The runs that never open a window (--version, --help, import, transcribe,
# --quit) map no toolkit library: neither the executable's own dependencies
# nor anything loaded later name GTK, GDK, WebKit or the libraries beneath
# them; only the desktop shell module does. Checked from the dynamic loader's
# own trace (LD_DEBUG=files) of each run.
# Usage: one_shot_libraries_test.sh QUORRIL MODULE CONFIG.quorril SAMPLE.wav
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../cli/as_user.sh"
module="$2"
config="$3"
sample="$4"
toolkit='lib(gtk-3|gdk-3|gdk_pixbuf|webkit2gtk|javascriptcoregtk|soup-3|atk|pango|cairo|epoxy|harfbuzz)'

# The module itself needs them: the pattern matches something real.
if ! readelf -d "$module" | grep -Eq "NEEDED.*$toolkit"; then
  echo "FAIL the module names no toolkit library: the check sees nothing"; fails=$((fails + 1))
fi
if readelf -d "$exe" | grep -E "NEEDED.*$toolkit"; then
  echo "FAIL the executable needs a toolkit library"; fails=$((fails + 1))
else
  echo "ok   the executable needs no toolkit library"
fi

run() {  # name expected_code args...
  local name="$1" code="$2"
  shift 2
  rm -f "$work"/trace.*
  LD_DEBUG=files LD_DEBUG_OUTPUT="$work/trace" "$exe" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  local mapped
  mapped="$(cat "$work"/trace.* 2>/dev/null | grep -E "file=[^ ]*$toolkit" | sed 's/.*file=\([^ ]*\).*/\1/' | sort -u | tr '\n' ' ')"
  if [ "$rc" != "$code" ]; then
    echo "FAIL $name: exit code $rc, stderr: $(head -3 "$work/err")"; fails=$((fails + 1))
  elif ! cat "$work"/trace.* 2>/dev/null | grep -q "file=libc.so"; then
    echo "FAIL $name: no loader trace"; fails=$((fails + 1))
  elif [ -n "$mapped" ]; then
    echo "FAIL $name maps $mapped"; fails=$((fails + 1))
  else
    echo "ok   $name maps no toolkit library"
  fi
}

run "--version" 0 --version
run "--help" 0 --help
run "--quit" 0 --quit
run "import" 0 import "$config"
model="$(dirname "$exe")/resources/parakeet-tdt-0.6b-v3-int8"
if [ -d "$model" ]; then
  run "transcribe" 0 transcribe "$sample"
else
  printf 'RIFF' >"$work/broken.wav"
  run "transcribe" 1 transcribe "$work/broken.wav"
fi
[ "$fails" = 0 ]
