#!/usr/bin/env bash
# Renders the SmartMic phone app's icons from tools/smartmic/icon.svg into
# resources/smartmic/ (icon-192.png, icon-512.png). Needs rsvg-convert
# (librsvg2-bin). The PNGs are committed; run this after changing the SVG.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/../../resources/smartmic"
command -v rsvg-convert >/dev/null || { echo "rsvg-convert not found (apt-get install librsvg2-bin)" >&2; exit 1; }
for size in 192 512; do
  rsvg-convert --width "$size" --height "$size" --format png --output "$out/icon-$size.png" "$here/icon.svg"
done
echo "icons written to $out"
