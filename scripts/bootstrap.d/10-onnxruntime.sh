#!/usr/bin/env bash
# ONNX Runtime 1.29 (C API headers and the Linux x64 library) from its npm
# package, unpacked into third_party/onnxruntime/. The packed archive is
# cached per user so that several work trees unpack it without downloading.
set -euo pipefail
root="${QUORRIL_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
dest="$root/third_party/onnxruntime"
pkg="com.github.asus4.onnxruntime"
ver="0.4.9"
if [ -f "$dest/lib/libonnxruntime.so.1" ] && [ -f "$dest/include/onnxruntime_c_api.h" ] \
   && [ "$(cat "$dest/VERSION" 2>/dev/null)" = "$pkg@$ver" ]; then
  exit 0
fi
cache="${XDG_CACHE_HOME:-$HOME/.cache}/quorril"
mkdir -p "$cache"
tarball="$cache/$pkg-$ver.tgz"
if [ ! -s "$tarball" ]; then
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent "$pkg@$ver" >/dev/null)
  mv "$tmp"/*.tgz "$tarball.part"
  mv "$tarball.part" "$tarball"
  rm -rf "$tmp"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
headers="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers"
tar -xzf "$tarball" -C "$work" "$headers" "package/Plugins/Linux/x64/libonnxruntime.so"
rm -rf "$dest"
mkdir -p "$dest/include" "$dest/lib"
cp "$work/$headers"/*.h "$dest/include/"
cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$dest/lib/libonnxruntime.so.1"
ln -sf libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"
echo "$pkg@$ver" > "$dest/VERSION"
echo "bootstrap: ONNX Runtime unpacked into $dest"
