#!/usr/bin/env bash
# Renders icon.svg to icon.png, the 48 x 48 RGBA image the program embeds.
# Run it after editing the SVG and commit both files; the build reads only the PNG.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
rendered=$(mktemp --suffix=.png)
trap 'rm -f "$rendered"' EXIT
rsvg-convert --width 48 --height 48 icon.svg --output "$rendered"
# Only IHDR, pHYs (96 dpi, 3779 pixels per metre), IDAT and IEND; colour type 6.
/usr/bin/convert "$rendered" -strip -define png:include-chunk=none,pHYs \
  -units PixelsPerCentimeter -density 37.79 PNG32:icon.png
