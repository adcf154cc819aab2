#!/usr/bin/env bash
# Redraws the raster logos under src/assets and the two images in public/.
# Needs ImageMagick 6 (`convert`). The outputs are committed, so the page
# build never runs this.
set -euo pipefail
cd "$(dirname "$0")/.."
out=src/assets
pub=public
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
S=256

# Rounded-square alpha mask of the full canvas.
mask() { # size inset radius file
  convert -size "$1x$1" xc:black -fill white \
    -draw "roundrectangle $2,$2 $(( $1 - $2 - 1 )),$(( $1 - $2 - 1 )) $3,$3" "$4"
}

# Launcher: blue rounded square, white pen nib.
mask $S 8 56 "$tmp/m.png"
convert -size ${S}x${S} gradient:'#60a5fa-#1d4ed8' "$tmp/m.png" \
  -alpha off -compose CopyOpacity -composite "$tmp/base.png"
convert "$tmp/base.png" \
  -fill white -stroke none \
  -draw "path 'M 128,44 C 150,70 178,104 182,134 L 150,198 L 106,198 L 74,134 C 78,104 106,70 128,44 Z'" \
  -fill '#1d4ed8' -draw "circle 128,132 128,146" \
  -stroke '#1d4ed8' -strokewidth 7 -draw "line 128,60 128,124" \
  -stroke none -fill white -draw "roundrectangle 100,204 156,222 5,5" \
  "$out/launcher.png"

# Torvane: white rounded square, violet-to-indigo tile, play triangle,
# download arrow at the lower right.
mask $S 4 56 "$tmp/outer.png"
convert -size ${S}x${S} xc:white "$tmp/outer.png" \
  -alpha off -compose CopyOpacity -composite "$tmp/white.png"
mask $S 30 40 "$tmp/inner.png"
convert -size ${S}x${S} gradient:'#8b5cf6-#4f46e5' "$tmp/inner.png" \
  -alpha off -compose CopyOpacity -composite "$tmp/tile.png"
convert "$tmp/white.png" "$tmp/tile.png" -compose Over -composite \
  -fill white -stroke none -draw "path 'M 98,78 L 98,166 L 168,122 Z'" \
  -fill '#4f46e5' -draw "circle 176,176 176,208" \
  -fill white -draw "rectangle 170,156 182,180" \
  -draw "path 'M 160,176 L 192,176 L 176,194 Z'" \
  -draw "rectangle 160,198 192,203" \
  "$out/torvane.png"

# Quilmet: near-black rounded square, green outline, green lightning bolt.
mask $S 8 56 "$tmp/q.png"
convert -size ${S}x${S} xc:'#0b0d0c' "$tmp/q.png" \
  -alpha off -compose CopyOpacity -composite \
  -fill none -stroke '#22c55e' -strokewidth 8 \
  -draw "roundrectangle 14,14 241,241 50,50" \
  -stroke none -fill '#22c55e' \
  -draw "path 'M 146,40 L 76,140 L 122,140 L 104,216 L 182,108 L 134,108 L 158,40 Z'" \
  "$out/quilmet.png"

# Template images: the favicon and a spare mark.
convert "$out/launcher.png" -resize 64x64 "$pub/favicon.png"
convert "$out/launcher.png" -resize 128x128 -modulate 100,0 "$pub/mark.png"

for f in "$out"/*.png "$pub"/*.png; do
  convert "$f" -strip -define png:exclude-chunks=date,time "$f"
done
