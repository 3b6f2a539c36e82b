# SPDX-License-Identifier: MIT
"""What the browser tests of both browsers share: the record, the expected calls, the hostile
page, the options."""

import argparse
import os
import pathlib
import socket
import time
import urllib.parse
import urllib.request

from services import UNSTREAMED

# The demo's record, which the page shows there too: 45°30.5' N, 12°0.25' E, heading east.
RECORD = (pathlib.Path(__file__).resolve().parents[2] / "demo" / "record.conf").read_text()

PHONE = {"width": 375, "height": 812, "deviceScaleFactor": 2, "mobile": True}


def variant_double(value):
    """A double as the stand-in logs it (g_variant_print: 17 digits, ".0" on whole numbers)."""
    text = "%.17g" % value
    return text if any(c in text for c in ".en") else text + ".0"


def position_call(longitude, latitude):
    return f"SetGeoLocationPos ({variant_double(longitude)}, {variant_double(latitude)})"


# The writes that another page could try against TARGET, a device's set.cgi, in the browser
# of someone who may write there. Each reports when it is over; a beacon at once, as nothing
# comes back of it.
HOSTILE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>Hostile</title></head>
<body>
<p id="done"></p>
<iframe name="sink" style="display:none"></iframe>
<form id="form" action="TARGET" method="post" target="sink">
<input name="lat" value="00.0"><input name="lng" value="000.0">
<input name="text" value="hostile-form">
</form>
<script>
const over = [];
function report(what) {
  over.push(what);
  document.getElementById("done").textContent = over.sort().join(" ");
}
const body = "lat=00.0&lng=000.0";
const tries = {
  img() {
    const image = new Image();
    image.onload = image.onerror = () => report("img");
    image.src = "TARGET?lat=00.0&lng=000.0&text=hostile-img";
  },
  form() {
    document.getElementsByName("sink")[0].onload = () => report("form");
    document.getElementById("form").submit();
  },
  fetch() {
    fetch("TARGET?text=hostile-fetch", { method: "POST", mode: "no-cors", body: body,
      headers: { "Content-Type": "application/x-www-form-urlencoded" } })
      .then(() => report("fetch"), () => report("fetch"));
  },
  beacon() {
    navigator.sendBeacon("TARGET?text=hostile-beacon", new URLSearchParams(body));
    report("beacon");
  },
  // A header of its own: the browser asks first, with OPTIONS and the same address.
  preflight() {
    fetch("TARGET?lat=00.0&lng=000.0&text=hostile-preflight", { method: "PUT", body: body,
      headers: { "X-Geo": "1" } }).then(() => report("preflight"), () => report("preflight"));
  },
};
for (const name in tries)
  tries[name]();
</script>
</body></html>
"""
HOSTILE_DONE = "beacon fetch form img preflight"


def hostile_requests(site):
    """The requests of HOSTILE_PAGE's tricks in lighttpd's access log, sorted: request line,
    then the Sec-Fetch-Site header the browser sent."""
    return sorted(f"{line} HTTP/1.1 {site}" for line in (
        "GET /cgi-bin/set.cgi?lat=00.0&lng=000.0&text=hostile-img",
        "POST /cgi-bin/set.cgi",
        "POST /cgi-bin/set.cgi?text=hostile-fetch",
        "POST /cgi-bin/set.cgi?text=hostile-beacon",
        "OPTIONS /cgi-bin/set.cgi?lat=00.0&lng=000.0&text=hostile-preflight"))


# The device page's own write, as lighttpd logs it.
OWN_REQUEST = "POST /cgi-bin/set.cgi HTTP/1.1 same-origin"


def logged(server, lighttpd_lines):
    """What Services.requests(server) shows of these requests: busybox logs only the path,
    lighttpd and nginx the request line and Sec-Fetch-Site."""
    if server != "busybox":
        return sorted(lighttpd_lines)
    return ["url:/cgi-bin/set.cgi"] * len(lighttpd_lines)


class OwnWriteChecks:
    """For the page tests of both browsers (a unittest.TestCase with services, browser.get(url),
    open_page(origin), wait_for_text(element_id, wanted) and write(fields, answer)): other
    pages' tricks, and the device page's own write after them."""

    def own_write(self, origin, heading):
        """The device page's own write, which still arrives."""
        self.open_page(origin)
        self.write({"f-heading": heading}, "Written.")

    def open_hostile_pages(self, server, origin):
        """Each hostile site's page against `server` at `origin`, until it has tried all its
        tricks; the requests they made, as lighttpd logs them."""
        tricks = []
        for site, hostile_origin in self.services.hostile_origins.items():
            with self.subTest(server=server, site=site):
                # A page of its own name: the browser may keep an earlier one.
                name = f"/{server}-{site}.html"
                with open(self.services.hostile_dir + name, "w") as page:
                    page.write(HOSTILE_PAGE.replace("TARGET", origin + "/cgi-bin/set.cgi"))
                self.browser.get(hostile_origin + name)
                self.wait_for_text("done", HOSTILE_DONE)
                tricks += hostile_requests(site)
        return tricks

    def expect_only_own_write(self, server, origin, heading, tricks):
        """Each of `tricks` (as lighttpd logs them) reached the server, and the service heard
        nothing of them: only the device page's own write, made now, arrived. The stand-in
        starts afresh for the next server."""
        with self.subTest(server=server):
            self.own_write(origin, heading)
            requests = logged(server, tricks + [OWN_REQUEST])
            self.assertEqual(sorted(self.services.await_requests(server, len(requests))),
                             requests)
            self.assertEqual(self.services.calls(), [f"SetGeoLocationHeading ({float(heading)},)"])
        self.services.start_standin(RECORD)


def write_directly(origin, query):
    """A write by another client than the page (as curl makes it), answered with success."""
    with urllib.request.urlopen(f"{origin}/cgi-bin/set.cgi?{query}") as answer:
        assert b"<GeneralSuccess/>" in answer.read()


def hold_stream(origin):
    """A stream of the record, open until the socket returned is closed: once its first event
    has come, it holds a slot."""
    host, port = origin.removeprefix("http://").split(":")
    client = socket.create_connection((host, int(port)), timeout=WAIT_S)
    client.sendall(b"GET /cgi-bin/get.cgi HTTP/1.0\r\nHost: " + host.encode() +
                   b"\r\nAccept: text/event-stream\r\n\r\n")
    received = b""
    while b"\nid: 1\n" not in received:
        piece = client.recv(4096)
        if not piece:
            raise RuntimeError(f"the stream ended before its first event: {received!r}")
        received += piece
    return client


def within(seconds, condition):
    """Whether `condition` holds within `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def stream_programs(bus_address, origin):
    """How many stream programs run for the server at `origin` (get.cgi started for a stream,
    on this test's bus): streams left by earlier tests through other servers do not count."""
    count = 0
    bus = f"DBUS_SYSTEM_BUS_ADDRESS={bus_address}".encode()
    port = ("SERVER_PORT=" + origin.rsplit(":", 1)[1]).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                variables = environ.read().split(b"\0")
        except OSError:
            continue
        if bus in variables and port in variables and b"HTTP_ACCEPT=text/event-stream" in variables:
            count += 1
    return count


# The page's state line, as it words each state.
LIVE = "Live: each change shows at once."
WAITING = "Waiting for the service: asking again every 5 s."
PAUSED = "Paused on request: the record is read only when you click Refresh."
HELD_BACK = "the live stream sent nothing within 5 s"
REFUSED = "the web server refused the live stream"


def refreshing(reason, retry_s=60):
    return f"Refreshing every 5 s: {reason}. Trying it again in {retry_s} s."


def page_with_retry(www_dir, seconds):
    """A copy of the page beside it that waits `seconds` before it tries the stream again; its
    path on the server."""
    with open(os.path.join(www_dir, "index.html"), encoding="utf-8") as page:
        shipped = page.read()
    shorter = shipped.replace('data-stream-retry-s="60"', f'data-stream-retry-s="{seconds}"')
    assert shorter != shipped, "index.html has no data-stream-retry-s=\"60\""
    name = f"/retry-{seconds}.html"
    with open(www_dir + name, "w", encoding="utf-8") as page:
        page.write(shorter)
    return name


# How many reads the page has made with fetch (its stream is no fetch).
READS_SCRIPT = """
return performance.getEntriesByType('resource').filter(e => e.initiatorType === 'fetch' &&
  e.name.endsWith('/cgi-bin/get.cgi')).length;"""

# The page waits this long for a stream's first event, and the refresh comes this often.
FIRST_EVENT_S = 5
WAIT_S = 15


class StreamChecks:
    """For the page tests of both browsers (as OwnWriteChecks, with content_of, evaluate(script),
    click(element_id) and a console_noise that check_console passes over): the page follows the
    record's stream, and without one refreshes every 5 s, says why and tries it again."""

    def test_follows_the_stream_through_each_server_or_refreshes_and_says_why(self):
        for server, origin in self.services.stream_servers.items():
            with self.subTest(server=server):
                held_back = server == UNSTREAMED
                self.browser.get(origin + "/")
                opened = time.monotonic()
                self.wait_for_text("mode", refreshing(HELD_BACK) if held_back else LIVE)
                if held_back:
                    # Not before the wait for the first event is over, and not long after.
                    waited = time.monotonic() - opened
                    self.assertTrue(FIRST_EVENT_S - 1 <= waited <= FIRST_EVENT_S + 4, waited)
                reads = self.evaluate(READS_SCRIPT)
                text = f"written elsewhere, through {server}"
                write_directly(origin, f"text={urllib.parse.quote(text)}")
                self.wait_for_text("text", text)
                if not held_back:
                    # The stream brought it, no read.
                    self.assertEqual(self.evaluate(READS_SCRIPT), reads)
                    self.assertEqual(self.content_of("mode"), LIVE)
                # The page's own write shows its answer, then the record.
                self.write({"f-text": f"written by the page, through {server}"}, "Written.")
                self.wait_for_text("text", f"written by the page, through {server}")

    def test_goes_live_once_a_refused_stream_gets_a_slot(self):
        # One slot, held by another client: the page's stream gets 503, which the browser
        # reports itself.
        self.services.set_settings("max_streams=1\n")
        self.console_noise = "get.cgi"
        holder = hold_stream(self.services.origin)
        try:
            self.browser.get(self.services.origin + page_with_retry(self.services.www_dir, 3))
            self.wait_for_text("mode", refreshing(REFUSED, 3))
            write_directly(self.services.origin, "text=refreshed")
            self.wait_for_text("text", "refreshed")
        finally:
            holder.close()
        # The slot is free once the program finds its client gone; the next try takes it.
        self.wait_for_text("mode", LIVE)
        write_directly(self.services.origin, "text=streamed")
        self.wait_for_text("text", "streamed")

    def test_tries_a_held_back_stream_ever_more_rarely(self):
        if UNSTREAMED not in self.services.stream_servers:
            self.skipTest(f"no {UNSTREAMED} beside {self.services.server}")
        origin = self.services.stream_servers[UNSTREAMED]
        self.browser.get(origin + page_with_retry(self.services.stream_roots[UNSTREAMED], 2))
        # Each try holds the stream's program, and its slot, until its lifetime is over.
        for wait in (2, 4, 8):
            self.wait_for_text("mode", refreshing(HELD_BACK, wait))

    def test_gives_back_the_slot_of_each_held_back_stream_it_gives_up_or_leaves(self):
        if UNSTREAMED not in self.services.stream_servers:
            self.skipTest(f"no {UNSTREAMED} beside {self.services.server}")
        # Two slots: without the page ending its streams, two pages would hold them for the
        # streams' lifetime (600 s).
        self.services.set_settings("max_streams=2\n")
        origin = self.services.stream_servers[UNSTREAMED]
        for page in range(5):
            self.browser.get(origin + "/")
            if page < 3:
                # Given up after 5 s without an event.
                self.wait_for_text("mode", refreshing(HELD_BACK))
            else:
                # Left before that, once its stream's program runs.
                started = lambda: stream_programs(self.services.bus_address, origin) > 0
                self.assertTrue(within(WAIT_S, started), "the page's stream did not start")
            self.browser.get("about:blank")
            # Each page's stream ends within 30 s of the page giving it up or leaving.
            ended = lambda: stream_programs(self.services.bus_address, origin) == 0
            self.assertTrue(within(30, ended), f"page {page + 1}: its stream still runs 30 s after")
        # A new stream from the address is served.
        self.console_noise = "get.cgi"
        hold_stream(self.services.origin).close()
        hold_stream(self.services.origin).close()

    def test_shows_a_service_down_at_open_then_goes_live_when_it_is_back(self):
        self.services.stop_standin()
        self.browser.get(self.services.origin + "/")
        self.wait_for_text("mode", WAITING)
        self.wait_for_text("read-status", "The device's geolocation service cannot be reached. "
                           "No record has been read yet. Error 3: Internal error: The "
                           "geolocation service com.kelm.GeoLocation1 is not on the bus")
        self.services.start_standin(RECORD)
        # The browser connects again 5 s after each failure.
        self.wait_for_text("mode", LIVE)
        self.wait_for_text("read-status", "")
        self.assertEqual(self.content_of("text"), "on the road")

    def test_pauses_on_request_and_resumes(self):
        self.open_page()
        self.wait_for_text("mode", LIVE)
        self.click("pause")
        self.wait_for_text("mode", PAUSED)
        self.assertEqual(self.content_of("pause"), "Resume")
        reads = self.evaluate(READS_SCRIPT)
        write_directly(self.services.origin, "text=unseen")
        # Longer than the refresh's interval: neither a stream nor a refresh brings it.
        time.sleep(FIRST_EVENT_S + 1)
        self.assertEqual((self.content_of("text"), self.evaluate(READS_SCRIPT)),
                         ("on the road", reads))
        self.click("refresh")
        self.wait_for_text("text", "unseen")
        self.click("pause")
        self.wait_for_text("mode", LIVE)
        write_directly(self.services.origin, "text=resumed")
        self.wait_for_text("text", "resumed")


# Another page with the device's page in a frame over the whole window, nearly transparent,
# so that a visitor's clicks meant for its own text land on the device page's buttons.
FRAMING_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>Framing</title>
<style>iframe {{ position: fixed; inset: 0; width: 100%; height: 100%; border: 0;
opacity: 0.05; }}</style></head>
<body><p>Click anywhere to win.</p><iframe {attributes} src="{page}"></iframe></body></html>
"""

# [name, the frame's attributes, what the device page shows in it when the server lets it be
# framed]. A frame without scripts runs none of the page's checks.
FRAMINGS = [
    ("frame", "", "This page cannot be used inside another page."),
    ("frame without scripts", 'sandbox="allow-forms allow-same-origin"',
     "This page needs JavaScript."),
]

# Run inside the frame: [its document's address (an error page's when the browser would not
# show the page), its text as shown, whether a write button is shown].
FRAME_SCRIPT = """
const send = document.getElementById('send');
return [document.documentURI, document.body ? document.body.innerText.trim() : '',
        !!send && send.getClientRects().length > 0];"""


def framing_defence(state, page):
    """What kept the frame's clicks from writing: the header (the browser did not show the
    page in the frame), the page's own notice, or nothing (a write button is shown)."""
    address, text, button = state
    if button:
        return "nothing"
    return text if address.startswith(page) else "the header"


# The centre of the write button, in the viewport: where a framing page wants a click.
BUTTON_SCRIPT = """
const box = document.getElementById('send').getBoundingClientRect();
return [box.left + box.width / 2, box.top + box.height / 2,
        document.documentElement.clientWidth, document.documentElement.clientHeight];"""

# [whether the compass is shown, the needle's angle as drawn, clockwise from north in degrees]
NEEDLE_SCRIPT = """
const compass = document.getElementById('compass');
if (compass.getClientRects().length === 0)
  return [false, null];
const m = document.getElementById('needle').getCTM();
return [true, Math.round((Math.atan2(m.b, m.a) * 180 / Math.PI + 360) % 360 * 1000) / 1000];"""

# [whether the map links are shown, the geo: URI, the OpenStreetMap link, its target, its rel]
MAP_SCRIPT = """
const osm = document.getElementById('map-osm');
return [document.getElementById('map').getClientRects().length > 0,
        document.getElementById('map-geo').getAttribute('href'), osm.getAttribute('href'),
        osm.target, osm.rel];"""


def map_links(lat, lng):
    """MAP_SCRIPT's answer for a position shown, in decimal degrees as the page writes them."""
    return [True, f"geo:{lat},{lng}",
            f"https://www.openstreetmap.org/?mlat={lat}&mlon={lng}#map=15/{lat}/{lng}",
            "_blank", "noopener noreferrer"]


# A text that reverses what follows it, to the end of its line, unless it is isolated.
REVERSING_TEXT = "abc\u202edef"

# [the text's box, left and right; where the closing quote after it starts]: the quote comes
# after the text's box when the text's direction stays within it.
BIDI_SCRIPT = """
const text = document.getElementById('text');
const range = document.createRange();
range.selectNodeContents(text.nextSibling);
const value = text.getBoundingClientRect();
return [value.left, value.right, range.getBoundingClientRect().left];"""

# What the page's Content-Security-Policy refuses: style attributes, style elements, scripts in
# the page, handlers in attributes. [element name] each.
INLINE_SCRIPT = """
return [...document.querySelectorAll('*')].filter(e => e.hasAttribute('style') ||
  e.localName === 'style' || (e.localName === 'script' && !e.src) ||
  [...e.attributes].some(a => a.name.startsWith('on'))).map(e => e.localName);"""

# What the browser loaded for the page: [address, bytes of the body] each.
LOADED_SCRIPT = """
return performance.getEntriesByType('navigation').concat(
  performance.getEntriesByType('resource')).map(e => [e.name, e.decodedBodySize]);"""

PAGE_FILES = ["/", "/app.js", "/style.css"]
# The page's three files together, kept small for a device's flash and a slow link; the
# stream's fallback and its state line took it past 16 KiB, ending a given-up stream by its id
# and the live regions for screen readers past 20 KiB.
PAGE_LIMIT = 24 * 1024


def page_size(www_dir):
    """The bytes of the page's three files as the server has them: what the browser reports
    of a file it took from its cache may be less."""
    return sum(os.path.getsize(os.path.join(www_dir, name.lstrip("/") or "index.html"))
               for name in PAGE_FILES)


def loaded_files(loaded, origin):
    """What the page loaded, by path, and the bytes of the page's files together. Firefox's
    own request for /favicon.ico is not the page's: the page links no icon."""
    paths = sorted(name[len(origin):] if name.startswith(origin) else name
                   for name, _ in loaded if name != origin + "/favicon.ico")
    page_bytes = sum(size for name, size in loaded if name[len(origin):] in PAGE_FILES)
    return paths, page_bytes


# What the page shows of RECORD, by element id.
SHOWN_RECORD = {
    "lat": "45.508333333", "lng": "012.004166667", "notation": "decimal degrees",
    "degrees": "45.508333°, 12.004167°", "heading": "90.000000", "text": "on the road",
    "valid_pos": "true", "valid_heading": "true", "read-status": ""}

# Markup, the characters XML escapes, and letters beyond ASCII, within the text's 100 bytes.
MARKUP_TEXT = "<b>&\"'</b> <script>document.title='x'</script> Grüße, Ελλάδα, 東京"

# [the page's width, the document's width, the elements that reach beyond the page's width]
OVERFLOW_SCRIPT = """
const width = document.documentElement.clientWidth;
const wide = [...document.querySelectorAll('body *')]
  .filter(e => e.getBoundingClientRect().right > width + 0.5)
  .map(e => e.tagName + (e.id ? '#' + e.id : ''));
return [width, document.documentElement.scrollWidth, wide];"""

# [elements in #text, elements in the document, <b> and stray <script> elements, the title]
CREATED_SCRIPT = """
return [document.getElementById('text').childElementCount,
        document.getElementsByTagName('*').length,
        document.querySelectorAll('b, main script').length, document.title]"""


def parse_tools(names, doc):
    """The options, each required, and the optional ones of OPTIONAL_TOOLS; the rest of the
    command line is unittest's."""
    parser = argparse.ArgumentParser(description=doc)
    for name in names:
        parser.add_argument("--" + name, required=True)
    for name, default in OPTIONAL_TOOLS.items():
        parser.add_argument("--" + name, default=default)
    return parser.parse_known_args()


SERVICE_TOOLS = ("lighttpd", "busybox", "dbus-daemon", "bus-config", "standin", "cgi-dir",
                 "stage-tool", "web-dir")

# The server of the page beside busybox: lighttpd (web/lighttpd.conf, the programs as CGIs),
# or nginx (web/nginx.conf, get.cgi resident, started by spawn-fcgi), whose paths are then
# needed too. nginx logs the requests as lighttpd does.
OPTIONAL_TOOLS = {"server": "lighttpd", "nginx": None, "spawn-fcgi": None}
# Apache (web/apache2.conf, the programs under mod_cgid) serves the page too when given: apache2
# and the folder of its modules.
OPTIONAL_TOOLS.update({"apache": None, "apache-modules": None})
# axe-core's axe.min.js (tools/axe), for the page's accessibility checks in Chromium.
OPTIONAL_TOOLS["axe"] = None
