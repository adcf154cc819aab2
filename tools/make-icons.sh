#!/usr/bin/env bash
# Draws the launcher's bundle icons into icons/: a rounded square in night blue to teal with a
# white meridian "M". The results are committed; run again only to change the picture.
# Needs ImageMagick and png2icns (Debian: imagemagick, icnsutils).
set -euo pipefail
cd "$(dirname "$0")/.."
out=icons
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

im=/usr/bin/convert
[ -x "$im" ] || im=convert

# The master picture, 1024 px. macOS leaves a margin around the rounded square.
"$im" -size 1024x1024 xc:none \
  \( -size 824x824 gradient:'#243072-#0f7c86' -virtual-pixel edge -distort SRT -35 \
     \( -size 824x824 xc:black -fill white -draw 'roundrectangle 0,0 823,823 185,185' \) \
     -alpha off -compose CopyOpacity -composite \) \
  -gravity center -compose Over -composite \
  -fill none -stroke 'rgba(255,255,255,0.35)' -strokewidth 14 \
  -draw 'ellipse 512,512 300,300 0,360' \
  -draw 'ellipse 512,512 120,300 0,360' \
  -stroke white -strokewidth 64 -draw 'stroke-linejoin round stroke-linecap round polyline 322,672 322,352 512,552 702,352 702,672' \
  -depth 8 "$work/icon-1024.png"

for size in 16 32 48 64 128 256 512; do
  "$im" "$work/icon-1024.png" -filter Lanczos -resize ${size}x${size} -depth 8 -strip "$work/icon-$size.png"
done

cp "$work/icon-32.png" "$out/32x32.png"
cp "$work/icon-128.png" "$out/128x128.png"
cp "$work/icon-256.png" "$out/128x128@2x.png"
png2icns "$out/icon.icns" "$work/icon-16.png" "$work/icon-32.png" "$work/icon-48.png" \
  "$work/icon-128.png" "$work/icon-256.png" "$work/icon-512.png" >/dev/null
"$im" "$work/icon-16.png" "$work/icon-32.png" "$work/icon-48.png" "$work/icon-64.png" \
  "$work/icon-128.png" "$work/icon-256.png" "$out/icon.ico"
ls -l "$out"
