# SPDX-License-Identifier: MIT
"""What the browser tests of both browsers share: the record, the expected calls, the hostile
page, the options."""

import argparse
import pathlib

# The demo's record, which the page shows there too: 45°30.5' N, 12°0.25' E, heading east.
RECORD = (pathlib.Path(__file__).resolve().parents[2] / "demo" / "record.conf").read_text()

PHONE = {"width": 375, "height": 812, "deviceScaleFactor": 2, "mobile": True}


def variant_double(value):
    """A double as the stand-in logs it (g_variant_print: 17 digits, ".0" on whole numbers)."""
    text = "%.17g" % value
    return text if any(c in text for c in ".en") else text + ".0"


def position_call(longitude, latitude):
    return f"SetGeoLocationPos ({variant_double(longitude)}, {variant_double(latitude)})"


# The writes any page on the web could try. Each reports when it is over.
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
  document.getElementById("done").textContent =
    ["img", "form", "fetch"].filter(w => over.includes(w)).join(" ");
}
const image = new Image();
image.onload = image.onerror = () => report("img");
image.src = "TARGET?lat=00.0&lng=000.0&text=hostile-img";
const sink = document.getElementsByName("sink")[0];
sink.onload = () => report("form");
document.getElementById("form").submit();
fetch("TARGET?text=hostile-fetch", { method: "POST", mode: "no-cors",
  headers: { "Content-Type": "application/x-www-form-urlencoded" },
  body: "lat=00.0&lng=000.0" }).then(() => report("fetch"), () => report("fetch"));
</script>
</body></html>
"""



# The requests of the hostile page's tricks in the server's access log: request line, then the
# Sec-Fetch-Site header the browser sent.
HOSTILE_REQUESTS = [
    "GET /cgi-bin/set.cgi?lat=00.0&lng=000.0&text=hostile-img HTTP/1.1 cross-site",
    "POST /cgi-bin/set.cgi HTTP/1.1 cross-site",
    "POST /cgi-bin/set.cgi?text=hostile-fetch HTTP/1.1 cross-site",
]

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


SERVICE_TOOLS = ("lighttpd", "dbus-daemon", "bus-config", "standin", "cgi-dir", "store",
                 "web-dir")

# The web server the page is served by: lighttpd (web/lighttpd.conf, the programs as CGIs),
# or nginx (web/nginx.conf, get.cgi resident, started by spawn-fcgi), whose paths are then
# needed too.
OPTIONAL_TOOLS = {"server": "lighttpd", "nginx": None, "spawn-fcgi": None}
