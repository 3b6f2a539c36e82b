#!/bin/bash
# SPDX-License-Identifier: MIT
# Times requests in the deployed system that `scripts/deploy-check --bench` boots: a read and
# a write of the record through lighttpd (get.cgi started per request, port 8081) and through
# nginx (the resident get.cgi of geolocation-cgi.socket, port 8082), as a page's script sends
# them, one at a time on a kept connection. Rounds alternate which server goes first; each
# request's time is curl's, from sending the request to the end of the answer. Writes the
# table to /results/bench.results, "done" last.
set -uo pipefail
results=/results/bench.results
rounds=${GEO_BENCH_ROUNDS:-10} per_round=${GEO_BENCH_PER_ROUND:-20}
declare -A base=([lighttpd]=http://127.0.0.1:8081 [nginx]=http://127.0.0.1:8082)
declare -A path=([read]=/cgi-bin/get.cgi [write]='/cgi-bin/set.cgi?lat=4530.5&lng=01200.25&text=bench')
samples=/run/geo-bench
mkdir -p "$samples"
exec >"$results" 2>&1

# A request's answer checked once per server and request: a timing of error pages is none.
for server in lighttpd nginx; do
  for request in read write; do
    deadline=$((SECONDS + 60))
    until curl -sS --max-time 30 "${base[$server]}${path[$request]}" |
      grep -qE '<GetSuccess>|<GeneralSuccess/>'; do
      [ $SECONDS -lt $deadline ] || {
        echo "$server gave no success document for $request in 60 s"
        echo "done"
        exit 1
      }
      sleep 1
    done
  done
done

# Times PER requests of REQUEST through SERVER on one connection, appending milliseconds.
time_requests() {
  local server=$1 request=$2 urls=() i
  for ((i = 0; i < per_round; i++)); do
    urls+=(-o /dev/null "${base[$server]}${path[$request]}")
  done
  curl -s --max-time 300 -w '%{http_code} %{time_total}\n' "${urls[@]}" |
    awk -v out="$samples/$server-$request" '
      $1 != 200 { bad++; next }
      { printf "%.3f\n", $2 * 1000 >> out }
      END { exit bad > 0 }' || echo "$server $request: an answer other than 200"
}

# The first round warms the caches (pages, the kernel's, the resident process) and is
# dropped.
for ((round = 0; round <= rounds; round++)); do
  order=(lighttpd nginx)
  [ $((round % 2)) = 0 ] || order=(nginx lighttpd)
  for request in read write; do
    for server in "${order[@]}"; do
      # The shipped nginx.conf answers writes beyond 10 a second (bursts of 40) with 429:
      # a pause drains what the last round left in its bucket.
      [ "$server/$request" != nginx/write ] || sleep 2.5
      time_requests "$server" "$request"
    done
  done
  [ "$round" != 0 ] || rm -f "$samples"/*
done

# What any process started per request costs here, without the bus or a web server: the
# part of the CGI figure that a faster exec would change.
for ((i = 0; i < 200; i++)); do
  start=$EPOCHREALTIME
  /bin/true
  echo "$start $EPOCHREALTIME" >>"$samples/exec-times"
done
awk '{ printf "%.3f\n", ($2 - $1) * 1000 }' "$samples/exec-times" >"$samples/exec-true"

echo "Deployed system, $(nproc) x $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo |
  head -n 1), $(uname -r), lighttpd $(dpkg-query -W -f='${Version}' lighttpd), nginx" \
  "$(dpkg-query -W -f='${Version}' nginx-light), geolocation-cgi" \
  "$(dpkg-query -W -f='${Version}' geolocation-cgi)"
echo "Per request, ms: $rounds rounds of $per_round requests each, one connection a round"
echo
printf '%-8s %-28s %8s %8s %8s %8s\n' request "server (mode)" median p25 p75 n
for request in read write; do
  for server in lighttpd nginx; do
    mode=CGI
    [ "$server" = lighttpd ] || mode=resident
    sort -n "$samples/$server-$request" | awk -v name="$request" -v what="$server ($mode)" '
      { v[NR] = $1 }
      function at(q,   i) { i = int(q * (NR - 1)) + 1; return v[i] }
      END {
        median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%-8s %-28s %8.1f %8.1f %8.1f %8d\n", name, what, median, at(0.25), at(0.75), NR
      }'
  done
done
sort -n "$samples/exec-true" | awk '{ v[NR] = $1 } END {
  printf "%-8s %-28s %8.1f %8.1f %8.1f %8d\n", "exec", "/bin/true (from bash)", v[int(NR / 2) + 1],
    v[int(0.25 * (NR - 1)) + 1], v[int(0.75 * (NR - 1)) + 1], NR }'
echo "done"
