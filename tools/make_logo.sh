#!/bin/sh
# Draws dist/logo.png, the product mark: a navy shield bearing a gold cross above an open book, on a
# transparent ground, 800x800 RGBA. Needs ImageMagick's convert. Run from anywhere:
#   tools/make_logo.sh [output.png]
set -eu
out=${1:-"$(dirname "$0")/../dist/logo.png"}
CONVERT=${CONVERT:-convert}

navy='#1b2a4a'
navy_light='#25385f'
gold='#d4a64f'
page='#f6f7fb'
page_shade='#e3e6ef'

shield='M 400,52 C 300,92 210,104 120,100 L 120,390 C 120,560 240,690 400,758 C 560,690 680,560 680,390 L 680,100 C 590,104 500,92 400,52 Z'
inner='M 400,86 C 310,120 230,132 150,130 L 150,390 C 150,540 258,657 400,722 C 542,657 650,540 650,390 L 650,130 C 570,132 490,120 400,86 Z'
# The right half of the shield a shade lighter, for depth.
half='M 400,86 C 490,120 570,132 650,130 L 650,390 C 650,540 542,657 400,722 Z'
left_page='M 396,492 C 356,464 304,456 254,470 L 254,590 C 304,578 356,584 396,612 Z'
right_page='M 404,492 C 444,464 496,456 546,470 L 546,590 C 496,578 444,584 404,612 Z'
cover='M 400,508 C 352,478 296,470 238,486 L 238,606 C 296,592 352,598 400,630 C 448,598 504,592 562,606 L 562,486 C 504,470 448,478 400,508 Z'

"$CONVERT" -size 800x800 xc:none \
  -fill "$navy" -stroke none -draw "path '$shield'" \
  -fill "$navy_light" -draw "path '$half'" \
  -fill none -stroke "$gold" -strokewidth 10 -draw "path '$inner'" \
  -stroke none -fill "$gold" \
  -draw "roundrectangle 374,150 426,440 6,6" \
  -draw "roundrectangle 300,222 500,272 6,6" \
  -fill "$gold" -draw "path '$cover'" \
  -fill "$page" -draw "path '$left_page'" \
  -fill "$page_shade" -draw "path '$right_page'" \
  -fill none -stroke "$navy" -strokewidth 5 -draw "stroke-linecap round" \
  -draw "line 280,500 372,512" -draw "line 280,528 372,540" -draw "line 280,556 372,568" \
  -draw "line 428,512 520,500" -draw "line 428,540 520,528" -draw "line 428,568 520,556" \
  -define png:color-type=6 -strip \
  "PNG32:$out"
