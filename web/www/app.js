// SPDX-License-Identifier: MIT
// The device's page: reads the record from get.cgi, writes through set.cgi. Every value from
// a document goes onto the page as text (textContent), never as markup.
"use strict";

const READ_URL = "cgi-bin/get.cgi";
const WRITE_URL = "cgi-bin/set.cgi";
const POLL_MS = 5000;
// A stream silent this long after it opens is held back somewhere (a buffering server).
const FIRST_EVENT_MS = 5000;
// The wait that the stream's retry line asks of the browser before it connects again.
const RECONNECT_MS = 5000;
const HELD_BACK = "the live stream sent nothing within 5 s";
const TEXT_LIMIT = 100;
const NOTATIONS = ["decimal degrees", "degrees and decimal minutes",
  "degrees, minutes and decimal seconds"];
// The form's fields in the order the program takes them, with the element holding each.
const FIELDS = [["lat", "f-lat"], ["lng", "f-lng"], ["heading", "f-heading"],
  ["text", "f-text"], ["valid_pos", "f-valid-pos"], ["valid_heading", "f-valid-heading"]];

let reading = null, queued = null;
// The stream while the page follows one; the timers of the refresh, of the next try of the
// stream, and of the event that a stream owes.
let stream = null, pollTimer = null, retryTimer = null, eventTimer = null;
// The id the stream is asked for with, by which the page ends it while it has brought nothing.
let streamId = "";
// The wait before the next try of the stream, in seconds; 0 while the stream gets through.
let retryWait = 0;
let paused = false;

function $(id) {
  return document.getElementById(id);
}

// Only a change: a status line is a live region, and screen readers read out each write of it.
function show(id, value) {
  if ($(id).textContent !== value)
    $(id).textContent = value;
}

// The text of the first element of that name, or null when the document has none.
function field(doc, name) {
  const element = doc.getElementsByTagName(name)[0];
  return element ? element.textContent : null;
}

// Every answer is HTTP 200; what counts is the document. Throws when there is none.
async function fetchDocument(url, options) {
  const response = await fetch(url, Object.assign({ cache: "no-store" }, options));
  if (!response.ok)
    throw new Error("HTTP " + response.status + " " + response.statusText);
  const doc = new DOMParser().parseFromString(await response.text(), "application/xml");
  if (doc.getElementsByTagName("parsererror").length > 0 ||
      doc.documentElement.nodeName !== "PositionResponse")
    throw new Error("the answer is not a PositionResponse document");
  return doc;
}

// "Error 2: Invalid value: ..." for an error document, null for a success.
function errorText(doc) {
  const code = field(doc, "ErrorCode");
  return code === null ? null : "Error " + code + ": " + field(doc, "ErrorDescription");
}

// An ISO 6709 coordinate as get.cgi writes it: its notation and its value in degrees, or
// null when the text is none of the three notations ("nan", say).
function parseCoordinate(text, degreeDigits) {
  const match = /^([+-]?)([0-9]+)\.([0-9]+)$/.exec(text);
  if (!match)
    return null;
  const digits = match[2];
  const notation = (digits.length - degreeDigits) / 2;
  if (!(notation === 0 || notation === 1 || notation === 2))
    return null;
  const fields = [digits.slice(0, degreeDigits)];
  for (let i = 1; i <= notation; i++)
    fields.push(digits.slice(degreeDigits + 2 * (i - 1), degreeDigits + 2 * i));
  fields[notation] += "." + match[3];
  const degrees = fields.reduce((sum, value, i) => sum + Number(value) / 60 ** i, 0);
  return { notation: notation, degrees: match[1] === "-" ? -degrees : degrees };
}

// The heading as a compass needle, turned by the transform attribute (the CSP blocks style
// attributes); none when the heading is not valid or not a number.
function showCompass(heading, valid) {
  const angle = Number(heading);
  const shown = valid === "true" && heading !== null && Number.isFinite(angle);
  $("compass").toggleAttribute("hidden", !shown);
  if (shown)
    $("needle").setAttribute("transform", "rotate(" + angle + ")");
}

// Links to a map at the position in decimal degrees; the page itself loads nothing.
function showMapLinks(latitude, longitude, valid) {
  const shown = valid === "true" && latitude !== null && longitude !== null;
  $("map").hidden = !shown;
  if (!shown)
    return;
  const lat = latitude.degrees.toFixed(6), lng = longitude.degrees.toFixed(6);
  $("map-geo").href = "geo:" + lat + "," + lng;
  $("map-osm").href = "https://www.openstreetmap.org/?mlat=" + lat + "&mlon=" + lng +
    "#map=15/" + lat + "/" + lng;
}

function showRecord(doc) {
  const lat = field(doc, "Lat"), lng = field(doc, "Lng");
  show("lat", lat);
  show("lng", lng);
  const latitude = parseCoordinate(lat, 2), longitude = parseCoordinate(lng, 3);
  if (latitude && longitude) {
    show("notation", NOTATIONS[latitude.notation]);
    show("degrees", latitude.degrees.toFixed(6) + "°, " + longitude.degrees.toFixed(6) + "°");
  } else {
    show("notation", "–");
    show("degrees", "–");
  }
  show("heading", field(doc, "Heading"));
  show("text", field(doc, "Text"));
  show("valid_pos", field(doc, "ValidPosition"));
  show("valid_heading", field(doc, "ValidHeading"));
  showCompass(field(doc, "Heading"), field(doc, "ValidHeading"));
  showMapLinks(latitude, longitude, field(doc, "ValidPosition"));
  // The browser's local time, "19:42:10" in any locale.
  show("refreshed", new Date().toTimeString().slice(0, 8));
}

// A failed read leaves the last values on the page, greyed, with the time they were read.
// The detail, which may hold any text, comes last: nothing follows it on the line.
function showFailedRead(summary, detail) {
  $("current").classList.add("stale");
  const last = $("refreshed").textContent;
  show("read-status", summary + (last === "never" ? " No record has been read yet. " :
    " Shown: the values of the last read, at " + last + ". ") + detail);
}

function showRead(doc) {
  const code = field(doc, "ErrorCode");
  if (code === null) {
    showRecord(doc);
    $("current").classList.remove("stale");
    show("read-status", "");
  } else {
    showFailedRead(code === "3" ? "The device's geolocation service cannot be reached." :
      "The record cannot be read.", errorText(doc));
  }
}

async function readOnce() {
  try {
    showRead(await fetchDocument(READ_URL));
  } catch (failure) {
    showFailedRead("No record from get.cgi.", failure.message);
  }
}

// One read at a time; one asked meanwhile follows it, so that it shows what is there now.
function refresh() {
  if (!reading)
    return (reading = readOnce().finally(() => { reading = null; }));
  return (queued = queued || reading.then(() => { queued = null; return refresh(); }));
}

// Only the fields filled in; an empty text only when asked for.
function writeParameters() {
  const parameters = new URLSearchParams();
  const clearText = $("f-clear-text").checked;
  for (const [name, id] of FIELDS) {
    const value = $(id).value;
    if (value !== "" || (name === "text" && clearText))
      parameters.append(name, name === "text" && clearText ? "" : value);
  }
  return parameters;
}

async function write(event) {
  event.preventDefault();
  const status = $("write-status");
  status.className = "status";
  show("write-status", "Writing…");
  try {
    // A URLSearchParams body goes as application/x-www-form-urlencoded: "+" and "&" in a
    // value arrive as typed.
    const doc = await fetchDocument(WRITE_URL, { method: "POST", body: writeParameters() });
    const error = errorText(doc);
    status.className = error === null ? "status ok" : "status error";
    show("write-status", error === null ? "Written." : error);
  } catch (failure) {
    status.className = "status error";
    show("write-status", "No answer from set.cgi: " + failure.message);
  }
  // Even a refused write may have set part of the record.
  await refresh();
}

function countTextBytes() {
  const bytes = new TextEncoder().encode($("f-text").value).length;
  const hint = $("text-bytes");
  hint.textContent = bytes + " of " + TEXT_LIMIT + " bytes";
  hint.classList.toggle("over", bytes > TEXT_LIMIT);
}

function setMode(state, text) {
  $("mode").className = state;
  show("mode", text);
}

// How long the page waits before it tries the stream again: data-stream-retry-s on <main>.
// Behind a server that holds the stream back, every try leaves the program running, with a
// stream slot taken, until the stream's lifetime (10 min) is over: each next such try waits
// twice as long, up to that lifetime, so that one page never takes all the slots.
function nextRetry(heldBack) {
  const first = Number(document.querySelector("main").dataset.streamRetryS) || 60;
  return (retryWait = heldBack && retryWait ? Math.min(2 * retryWait, 600) : first);
}

// 128 random bits as 32 hexadecimal digits: no other page can guess them.
function newStreamId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// A server that holds the stream back never lets its program see the page go: the page
// ends the stream of that id itself.
function endStream(id) {
  if (navigator.sendBeacon)
    navigator.sendBeacon(READ_URL, new URLSearchParams({ end_stream: id }));
}

// The record's stream, each change as it comes (its events are read documents; "failure"
// brings the error document of a service that cannot be reached, then the stream ends and the
// browser connects again). Without it, the refresh every 5 s.
function follow() {
  closeStream();
  if (!window.EventSource)
    return fallBack("this browser has no live stream");
  streamId = newStreamId();
  const source = stream = new EventSource(READ_URL + "?stream=" + streamId);
  awaitEvent(FIRST_EVENT_MS);
  source.onmessage = (event) => {
    heard(event);
    setMode("live", "Live: each change shows at once.");
  };
  source.addEventListener("failure", (event) => {
    heard(event);
    setMode("waiting", "Waiting for the service: asking again every 5 s.");
  });
  source.onerror = () => source.readyState === EventSource.CLOSED ?
    fallBack("the web server refused the live stream") : awaitEvent(RECONNECT_MS + FIRST_EVENT_MS);
}

// An event: the stream gets through, so no refresh and no next try are needed.
function heard(event) {
  // Its server passes it on, and so sees the page go.
  streamId = "";
  clearTimeout(eventTimer);
  eventTimer = null;
  retryWait = 0;
  stopTimers();
  showRead(new DOMParser().parseFromString(event.data, "application/xml"));
}

// Kept when already set: a browser that fails to connect again and again fires an error
// each time.
function awaitEvent(ms) {
  eventTimer = eventTimer || setTimeout(fallBack, ms, HELD_BACK);
}

function closeStream() {
  clearTimeout(eventTimer);
  eventTimer = null;
  if (stream)
    stream.close();
  if (stream && streamId)
    endStream(streamId);
  stream = null;
}

// The refresh every 5 s, and the stream tried again now and then: the refresh goes on while
// a try has not brought its first event.
function fallBack(reason) {
  closeStream();
  // Kept when running: a try that fails again must not put the next refresh off.
  pollTimer = pollTimer || setInterval(refresh, POLL_MS);
  let text = "Refreshing every 5 s: " + reason + ".";
  if (window.EventSource) {
    const wait = nextRetry(reason === HELD_BACK);
    clearTimeout(retryTimer);
    retryTimer = setTimeout(follow, wait * 1000);
    text += " Trying it again in " + wait + " s.";
  }
  setMode("polling", text);
}

function stopTimers() {
  clearInterval(pollTimer);
  clearTimeout(retryTimer);
  pollTimer = null;
}

function togglePause() {
  paused = !paused;
  show("pause", paused ? "Resume" : "Pause");
  if (!paused) {
    setMode("", "Connecting…");
    refresh();
    return follow();
  }
  closeStream();
  stopTimers();
  setMode("paused", "Paused on request: the record is read only when you click Refresh.");
}

// busybox httpd cannot forbid framing by a header: framed, the page shows a notice and no
// form, so that no click through another page's frame can write. A top that cannot even be
// read is another page's.
function framed() {
  try {
    return window.top !== window.self;
  } catch (failure) {
    return true;
  }
}

document.addEventListener("DOMContentLoaded", () => {
  if (framed()) {
    const notice = document.createElement("p");
    notice.className = "notice";
    notice.textContent = "This page cannot be used inside another page.";
    document.body.replaceChildren(notice);
    return;
  }
  document.querySelector("main").hidden = false;
  $("refresh").addEventListener("click", refresh);
  $("pause").addEventListener("click", togglePause);
  $("write").addEventListener("submit", write);
  $("f-text").addEventListener("input", countTextBytes);
  $("f-text").addEventListener("change", countTextBytes);
  $("f-clear-text").addEventListener("change", () => {
    $("f-text").disabled = $("f-clear-text").checked;
  });
  // Left (or put into the back-forward cache): the browser closes the stream, the page ends
  // one held back; back again, it is followed.
  window.addEventListener("pagehide", () => stream && streamId && endStream(streamId));
  window.addEventListener("pageshow", (event) => {
    if (event.persisted && !paused)
      follow();
  });
  refresh();
  follow();
});
