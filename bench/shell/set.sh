#!/bin/bash
# SPDX-License-Identifier: MIT
# A write request as a device integrator would write it without set.cgi: the parameters from
# the query string, checked and converted with bash builtins and one awk, the five setters
# with `gdbus call`, the notation stored through a temporary file and a rename (on every write,
# but without the fsync that set.cgi's save makes). The benchmark's yardstick, not
# a replacement: it handles the benchmark's requests, not every input set.cgi handles.
set -euo pipefail

store=${GEO_STORE:-/etc/geolocation/isoformat.conf}
header=$'Cache-Control: no-cache, no-store, max-age=0\nPragma: no-cache\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\nContent-Type: application/xml\n'

fail() {
  local descriptions=("" "Invalid parameter" "Invalid value" "Internal error")
  local description=${descriptions[$1]}${2:+: $2}
  printf '%s\n<PositionResponse SchemaVersion="1.0">\n<Error>\n<SetError>\n<ErrorCode>%d</ErrorCode>\n<ErrorDescription>%s</ErrorDescription>\n</SetError>\n</Error>\n</PositionResponse>' \
    "$header" "$1" "$description"
  exit "$1"
}

declare -A param=()
IFS='&' read -ra pairs <<<"${QUERY_STRING:-}"
for pair in "${pairs[@]}"; do
  value=${pair#*=}
  value=${value//+/ }
  printf -v value '%b' "${value//%/\\x}"
  param[${pair%%=*}]=$value
done
for name in lat lng text heading valid_pos valid_heading; do
  [[ -v param[$name] ]] && break
  [[ $name == valid_heading ]] && fail 1
done

declare -A limit=([lat]=50 [lng]=50 [text]=100 [heading]=50)
for name in "${!limit[@]}"; do
  value=${param[$name]-}
  ((${#value} <= limit[$name])) || fail 2
done
flag() {
  case ${1,,} in
  true | false) REPLY=${1,,} ;;
  *) fail 2 ;;
  esac
}

call() {
  local reply
  reply=$(gdbus call --system --dest com.kelm.GeoLocation1 --object-path /com/kelm/GeoLocation1 \
    --method "com.kelm.GeoLocation1.$1" "${@:2}" 2>&1) || fail 3 "$reply"
}

# The notation from the count of integer digits: 2, 4 or 6 for a latitude, one more for a
# longitude; the degrees from the fields. Unlike set.cgi, it wants both coordinates or none.
if [[ -v param[lat] || -v param[lng] ]]; then
  [[ -v param[lat] && -v param[lng] ]] || fail 1
  notation() {
    local pattern='^[+-]?([0-9]+)\.[0-9]+$'
    [[ $1 =~ $pattern ]] || fail 1
    case $((${#BASH_REMATCH[1]} - $2)) in
    0) REPLY=0 ;;
    2) REPLY=1 ;;
    4) REPLY=2 ;;
    *) fail 1 ;;
    esac
  }
  notation "${param[lat]}" 2
  lat_format=$REPLY
  notation "${param[lng]}" 3
  ((REPLY == lat_format)) || fail 2 "lng and lat format missmatch"
  degrees=$(awk -v lat="${param[lat]}" -v lng="${param[lng]}" -v format="$lat_format" '
    function degrees(text, width,    sign, value) {
      sign = substr(text, 1, 1) == "-" ? -1 : 1
      sub(/^[+-]/, "", text)
      if (format == 0)
        value = text
      else if (format == 1)
        value = substr(text, 1, width) + substr(text, width + 1) / 60
      else
        value = substr(text, 1, width) + substr(text, width + 1, 2) / 60 + substr(text, width + 3) / 3600
      return sign * value
    }
    BEGIN { printf "%.17g %.17g\n", degrees(lat, 2), degrees(lng, 3) }')
  read -r latitude longitude <<<"$degrees"
  call SetGeoLocationPos "$longitude" "$latitude"
  temporary=$store.$$
  printf '[ISO_FORMAT]\nformat=%d\n' "$lat_format" >"$temporary" && mv -f "$temporary" "$store" ||
    fail 3 "cannot save $store"
fi

[[ -v param[heading] ]] && call SetGeoLocationHeading "${param[heading]}"
if [[ -v param[text] ]]; then
  text=${param[text]//\\/\\\\}
  call SetGeoLocationText "'${text//\'/\\\'}'"
fi
if [[ -v param[valid_pos] ]]; then
  flag "${param[valid_pos]}"
  call SetGeoLocationValidPos "$REPLY"
fi
if [[ -v param[valid_heading] ]]; then
  flag "${param[valid_heading]}"
  call SetGeoLocationValidHeading "$REPLY"
fi

printf '%s\n<PositionResponse SchemaVersion="1.0">\n<Success>\n<GeneralSuccess/>\n</Success>\n</PositionResponse>' \
  "$header"
