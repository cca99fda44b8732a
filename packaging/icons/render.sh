#!/bin/sh
# Renders the PNG icons from the SVG; run it again after editing the picture and commit the PNGs.
# Needs imagemagick and librsvg2-bin, the SVG renderer it hands the picture to.
# The 32x32 one is also the window icon, kept to a 16-colour palette so it stays small and crisp.
set -eu
cd "$(dirname "$0")"
svg=com.vornel.TcpMessageServer.svg
png=com.vornel.TcpMessageServer.png
mkdir -p 32x32 48x48 64x64 128x128
# -strip and no date chunks keep the output byte-identical from one run to the next.
convert -background none "$svg" -colors 16 -define png:bit-depth=4 \
  -strip -define png:exclude-chunks=date,time "PNG8:32x32/$png"
for size in 48 64 128; do
  # The SVG is 32 px at 96 dpi; rendering at twice the wanted size before scaling smooths the edges.
  convert -background none -density $((96 * 2 * size / 32)) "$svg" -resize "${size}x$size" -depth 8 \
    -strip -define png:exclude-chunks=date,time "PNG32:${size}x$size/$png"
done
