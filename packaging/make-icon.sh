#!/usr/bin/env bash
# Makes the agent's icons from brastow-agent.mvg with ImageMagick: the Windows
# icon, windows/brastow-agent.ico (256, 48, 32, 24 and 16 pixels), and the
# desktop entry's picture, linux/brastow-agent.png (256 pixels). Both are kept
# in the repository, so a build never needs ImageMagick; run this after a
# change to the drawing and commit what it writes.
set -euo pipefail
cd "$(dirname "$0")"
command -v /usr/bin/convert >/dev/null || { echo "make-icon: needs ImageMagick (apt-get install imagemagick)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/convert -size 256x256 -background none MVG:brastow-agent.mvg "PNG32:$tmp/256.png"
sizes=()
for s in 256 48 32 24 16; do
  /usr/bin/convert "$tmp/256.png" -filter Lanczos -resize "${s}x${s}" "PNG32:$tmp/$s.png"
  sizes+=("$tmp/$s.png")
done
/usr/bin/convert "${sizes[@]}" windows/brastow-agent.ico
cp "$tmp/256.png" linux/brastow-agent.png
# No creation time or tool name in the picture, so that a run on an unchanged
# drawing changes nothing.
/usr/bin/convert linux/brastow-agent.png -strip -define png:exclude-chunks=date,time "PNG32:linux/brastow-agent.png"
echo "make-icon: wrote windows/brastow-agent.ico and linux/brastow-agent.png"
