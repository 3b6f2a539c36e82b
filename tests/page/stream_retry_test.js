// SPDX-License-Identifier: MIT
// The page's script (web/www/app.js) behind a server that holds the stream back: no try of
// the stream ever brings an event. Run in Node with a clock of its own and the few browser
// parts the script touches: each try is given up after 5 s, ended by its id, and the next try
// waits twice as long as the one before, up to the stream's lifetime (600 s), and no longer.
//
//   node stream_retry_test.js web/www/app.js
"use strict";

const assert = require("assert");
const fs = require("fs");
const vm = require("vm");
const { webcrypto } = require("crypto");

// Timers on a clock that moves only when the test says.
let now = 0, nextTimer = 1;
const timers = new Map();
function addTimer(fn, ms, args, every) {
  const id = nextTimer++;
  timers.set(id, { at: now + Math.max(0, ms || 0), fn, args, every });
  return id;
}
function runUntil(time) {
  for (;;) {
    let first = null;
    for (const [id, timer] of timers)
      if (timer.at <= time && (first === null || timer.at < timers.get(first).at))
        first = id;
    if (first === null)
      break;
    const timer = timers.get(first);
    now = timer.at;
    if (timer.every)
      timer.at += timer.every;
    else
      timers.delete(first);
    timer.fn(...timer.args);
  }
  now = time;
}

function element(id) {
  const classes = new Set();
  return {
    id, textContent: id === "refreshed" ? "never" : "", className: "", hidden: true, dataset: {},
    classList: {
      add: (name) => classes.add(name), remove: (name) => classes.delete(name),
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)),
    },
    addEventListener() {}, toggleAttribute() {}, setAttribute() {},
  };
}
const elements = new Map();
const main = element("main");
main.dataset.streamRetryS = "60";

const sources = [], beacons = [];
class EventSource {
  constructor(url) {
    this.url = url;
    this.readyState = EventSource.CONNECTING;
    sources.push(this);
  }
  addEventListener() {}
  close() {
    this.readyState = EventSource.CLOSED;
  }
}
EventSource.CONNECTING = 0;
EventSource.OPEN = 1;
EventSource.CLOSED = 2;

let loaded = null;
const window = { EventSource, addEventListener() {} };
window.top = window.self = window;
const context = {
  window, EventSource, crypto: webcrypto, URLSearchParams, TextEncoder, console,
  document: {
    getElementById: (id) => elements.get(id) || elements.set(id, element(id)).get(id),
    querySelector: (selector) => (selector === "main" ? main : null),
    addEventListener: (name, fn) => { if (name === "DOMContentLoaded") loaded = fn; },
  },
  navigator: { sendBeacon: (url, body) => beacons.push({ url, body: String(body) }) },
  // Reads fail: the page shows its last values; nothing here depends on them.
  fetch: () => Promise.reject(new Error("no server here")),
  setTimeout: (fn, ms, ...args) => addTimer(fn, ms, args, 0),
  setInterval: (fn, ms, ...args) => addTimer(fn, ms, args, ms),
  clearTimeout: (id) => timers.delete(id),
  clearInterval: (id) => timers.delete(id),
};
vm.runInNewContext(fs.readFileSync(process.argv[2], "utf8"), context, { filename: "app.js" });
assert.ok(loaded, "the script waits for DOMContentLoaded");
loaded();

const mode = () => context.document.getElementById("mode").textContent;
const waits = [];
for (let tries = 0; tries < 7; tries++) {
  assert.strictEqual(sources.length, tries + 1, "try " + (tries + 1) + " opens a stream");
  const source = sources[tries];
  const id = /[?]stream=([0-9a-f]{32})$/.exec(source.url);
  assert.ok(id, "the stream is asked for with an id: " + source.url);
  // Held back: given up 5 s after it opened, its id sent to end it.
  runUntil(now + 4999);
  assert.strictEqual(source.readyState, EventSource.CONNECTING);
  runUntil(now + 1);
  assert.strictEqual(source.readyState, EventSource.CLOSED);
  assert.deepStrictEqual(beacons[beacons.length - 1],
    { url: "cgi-bin/get.cgi", body: "end_stream=" + id[1] });
  const wait = /Trying it again in ([0-9]+) s[.]$/.exec(mode());
  assert.ok(wait, "the state line names the next try: " + mode());
  waits.push(Number(wait[1]));
  // Nothing before the wait is over; the next try then.
  runUntil(now + Number(wait[1]) * 1000 - 1);
  assert.strictEqual(sources.length, tries + 1);
  runUntil(now + 1);
}
assert.deepStrictEqual(waits, [60, 120, 240, 480, 600, 600, 600]);
assert.strictEqual(new Set(sources.map((source) => source.url)).size, sources.length,
  "each try has an id of its own");
console.log("waits: " + waits.join(", "));
