# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2154 # the variables are set by the sourcing check
# Sourced by the policy checks: a private bus of type system with the config $1, the stand-in
# service on it holding a full record, the tested get.cgi staged for the web server's user
# (geo-stage-cgi), and as_user to run a program as that user. Needs dbus_daemon, standin,
# stage_tool, cgi and user set; leaves address, tmp, uid, gid, cgi_dir and store_dir set, and
# cleans up on exit.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# 77: CTest's skip (SKIP_RETURN_CODE).
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root, to run get.cgi as $user"
  exit 77
fi
uid=$(id -u "$user")
gid=$(id -g "$user")

tmp=$(mktemp -d /tmp/geo-policy-XXXXXX)
chmod 755 "$tmp"
bus_pid='' standin_pid=''
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" || true
  fi
  [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A copy of get.cgi with a store of its own, which the user reaches wherever the checkout is.
"$stage_tool" "$cgi" "$tmp/stage"
cgi_dir=$tmp/stage/cgi store_dir=$tmp/stage/store

# --fork returns once the bus listens.
address=$("$dbus_daemon" --config-file="$here/$1" --address="unix:path=$tmp/bus" \
  --fork --print-address=1 --print-pid=3 3>"$tmp/bus.pid" 2>"$tmp/bus.log") || {
  cat "$tmp/bus.log" >&2
  exit 1
}
bus_pid=$(cat "$tmp/bus.pid")

cat >"$tmp/standin.conf" <<'CONF'
[properties]
longitude=12.004166666666666
latitude=45.508333333333333
heading=90.0
text='on the road'
valid_pos=true
valid_heading=true
CONF
mkfifo "$tmp/ready"
"$standin" --address "$address" --config "$tmp/standin.conf" --log "$tmp/calls.log" \
  >"$tmp/ready" &
standin_pid=$!
if ! read -r -t 10 line <"$tmp/ready" || [ "$line" != ready ]; then
  echo "geo-standin did not get ready" >&2
  exit 1
fi

as_user() {
  setpriv --reuid="$uid" --regid="$gid" --clear-groups \
    env -i DBUS_SYSTEM_BUS_ADDRESS="$address" PATH=/usr/bin:/bin "$@"
}
