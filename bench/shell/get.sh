#!/bin/bash
# SPDX-License-Identifier: MIT
# A read request as a device integrator would write it without get.cgi: the record from the
# service with `gdbus call`, the notation from the store, the document with printf. Built for
# speed (bash builtins wherever they do, one awk for the arithmetic bash lacks), it is the
# benchmark's yardstick, not a replacement: it handles the benchmark's record, not every
# input get.cgi handles.
set -euo pipefail

store=${GEO_STORE:-/etc/geolocation/isoformat.conf}
header=$'Cache-Control: no-cache, no-store, max-age=0\nPragma: no-cache\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\nContent-Type: application/xml\n'

fail() {
  printf '%s\n<PositionResponse SchemaVersion="1.0">\n<Error>\n<SetError>\n<ErrorCode>3</ErrorCode>\n<ErrorDescription>Internal error: %s</ErrorDescription>\n</SetError>\n</Error>\n</PositionResponse>' \
    "$header" "$1"
  exit 3
}

reply=$(gdbus call --system --dest com.kelm.GeoLocation1 --object-path /com/kelm/GeoLocation1 \
  --method org.freedesktop.DBus.Properties.GetAll com.kelm.GeoLocation1 2>&1) || fail "$reply"

# One value of the reply as gdbus prints it ('name': <value>), into REPLY, without a subshell.
property() {
  local pattern="'$1': <([^>]*)>"
  [[ $reply =~ $pattern ]] || fail "no property $1"
  REPLY=${BASH_REMATCH[1]}
}
property longitude
lng=$REPLY
property latitude
lat=$REPLY
property heading
heading=$REPLY
property text
text=${REPLY:1:-1}
property valid_pos
valid_pos=$REPLY
property valid_heading
valid_heading=$REPLY

format=0
if [[ -r $store ]]; then
  while IFS='=' read -r key value; do
    [[ $key == format ]] && format=$value
  done <"$store"
fi

# The coordinates in the stored notation: decimal degrees, degrees and minutes, or degrees,
# minutes and seconds.
coordinates=$(awk -v lat="$lat" -v lng="$lng" -v format="$format" '
  function iso(value, width,    sign, d, m) {
    sign = value < 0 ? "-" : ""
    value = value < 0 ? -value : value
    d = int(value)
    m = (value - d) * 60
    if (format == 1)
      return sprintf("%s%0" width "d%010.7f", sign, d, m)
    if (format == 2)
      return sprintf("%s%0" width "d%02d%08.5f", sign, d, int(m), (m - int(m)) * 60)
    return sprintf("%s%0" (width + 10) ".9f", sign, value)
  }
  BEGIN { print iso(lat, 2) " " iso(lng, 3) }')
read -r lat_text lng_text <<<"$coordinates"

text=${text//&/\&amp;}
text=${text//</\&lt;}
text=${text//>/\&gt;}
text=${text//\"/\&quot;}
text=${text//\'/\&apos;}

printf '%s\n<PositionResponse SchemaVersion="1.0">\n<Success>\n<GetSuccess>\n<Location>\n<Lat>%s</Lat>\n<Lng>%s</Lng>\n<Heading>%f</Heading>\n</Location>\n<Text>%s</Text>\n<ValidPosition>%s</ValidPosition>\n<ValidHeading>%s</ValidHeading>\n</GetSuccess>\n</Success>\n</PositionResponse>' \
  "$header" "$lat_text" "$lng_text" "$heading" "$text" "$valid_pos" "$valid_heading"
