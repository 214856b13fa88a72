#!/usr/bin/env bash
# Makes the shipped built-in assistants' avatars (assets/avatars/<id>.jpg)
# with ImageMagick 6 (Debian package imagemagick): 1024x1024 JPEGs of a
# diagonal colour gradient, soft light circles, a rounded emblem with a white
# glyph (DejaVu Sans Bold, package fonts-dejavu-core) and a fine grain. The
# JPEG quality is stepped until a file is 40 to 58 KB.
#
#   components/mirbex-assistant/tools/make_avatars.sh   (OUT=<folder> writes elsewhere)
set -euo pipefail
IM=${IM:-/usr/bin/convert-im6.q16}
here=$(cd "$(dirname "$0")" && pwd)
OUT=${OUT:-$here/../assets/avatars}
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$OUT"
make() {  # id from to glyph pointsize
  local id=$1 from=$2 to=$3 glyph=$4 size=$5 q=88
  local tmp=$work/$id.png
  $IM -size 1024x1024 -define gradient:angle=135 gradient:"$from"-"$to" \
    \( -size 1024x1024 xc:none -fill 'rgba(255,255,255,0.10)' -draw 'circle 180,200 180,520' \
       -fill 'rgba(255,255,255,0.07)' -draw 'circle 860,880 860,1240' \
       -fill 'rgba(0,0,0,0.08)' -draw 'circle 900,140 900,330' \) -composite \
    \( -size 1024x1024 xc:none -fill 'rgba(255,255,255,0.18)' -draw 'roundrectangle 212,212 812,812 120,120' \
       -stroke 'rgba(255,255,255,0.55)' -strokewidth 10 -fill none -draw 'roundrectangle 212,212 812,812 120,120' \) -composite \
    -font "$FONT" -pointsize "$size" -fill white -gravity center -annotate +0+10 "$glyph" \
    -attenuate 0.3 +noise Gaussian "$tmp"
  while :; do
    $IM "$tmp" -sampling-factor 4:2:0 -strip -quality $q "$OUT/$id.jpg"
    local bytes; bytes=$(stat -c %s "$OUT/$id.jpg")
    if (( bytes > 58000 && q > 40 )); then q=$((q-3)); continue; fi
    if (( bytes < 40000 && q < 97 )); then q=$((q+2)); continue; fi
    echo "$id q=$q bytes=$bytes"; break
  done
}
make word-creator '#1e4fd8' '#6fa8ff' 'W' 420
make ppt-creator '#c2410c' '#fb923c' 'P' 420
make excel-creator '#0f7a3c' '#4ade80' 'X' 420
make morph-ppt '#6d28d9' '#f472b6' 'M' 400
make morph-ppt-3d '#312e81' '#22d3ee' '3D' 330
make pitch-deck-creator '#9f1239' '#fbbf24' '\$' 420
make dashboard-creator '#075985' '#34d399' '▦' 420
make academic-paper '#1f2937' '#93c5fd' 'Σ' 420
make financial-model-creator '#14532d' '#a3e635' '%' 400
make cowork '#0f766e' '#fcd34d' '✓' 430
make ui-ux-pro-max '#be185d' '#a78bfa' 'UI' 330
make beautiful-mermaid '#0e7490' '#c4b5fd' '⇄' 430
make word-form-creator '#1d4ed8' '#f9a8d4' '☑' 430
