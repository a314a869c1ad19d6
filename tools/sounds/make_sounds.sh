#!/usr/bin/env bash
# Makes the two feedback sounds in resources/audio/: a short rising two-note
# chime for the start of a recording and a falling one for its end. Needs sox
# and lame (Debian packages). The MP3s are committed; run this only to change
# them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$root/resources/audio"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# note <file> <frequency> <seconds>: a soft sine with a quick attack and a
# longer decay.
note() {
  sox -n -r 48000 -c 1 -b 16 "$1" synth "$3" sine "$2" sine "$(( $2 * 2 ))" remix 1,2 \
    fade q 0.008 "$3" 0.07 gain -n -6
}

note "$work/a.wav" 660 0.09
note "$work/b.wav" 880 0.12
sox "$work/a.wav" "$work/b.wav" "$work/start.wav" pad 0 0.02
sox "$work/b.wav" "$work/a.wav" "$work/stop.wav" pad 0 0.02

for name in start stop; do
  lame --quiet -m m -b 64 --resample 48 "$work/$name.wav" "$out/${name}_record.mp3"
done
ls -l "$out"
