-- SPDX-License-Identifier: MIT
-- Counts the responses that are not the success document, for bench/throughput.cpp.
-- Usage: wrk ... -s wrk-check.lua URL -- FILE, FILE holding the expected body.

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local file = assert(io.open(args[1], "rb"))
  expected = file:read("*a")
  file:close()
  not_ok = 0
  wrong_body = 0
end

function response(status, headers, body)
  if status ~= 200 then
    not_ok = not_ok + 1
  elseif body ~= expected then
    wrong_body = wrong_body + 1
  end
end

function done(summary, latency, requests)
  local total_not_ok, total_wrong_body = 0, 0
  for _, thread in ipairs(threads) do
    total_not_ok = total_not_ok + thread:get("not_ok")
    total_wrong_body = total_wrong_body + thread:get("wrong_body")
  end
  local errors = summary.errors
  io.write(string.format(
    "geo-wrk requests=%d duration_us=%d socket_errors=%d not_ok=%d wrong_body=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration,
    errors.connect + errors.read + errors.write + errors.timeout,
    total_not_ok, total_wrong_body, latency:percentile(50), latency:percentile(99)))
end
