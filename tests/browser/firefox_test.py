#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The device's page (web/www) in headless Firefox, driven over Marionette, against the same
servers as the Chromium tests (services.py): the record shown, a write read back, a refused
write, a phone's width and a hostile page.

  firefox_test.py --firefox PATH --lighttpd PATH --dbus-daemon PATH --bus-config FILE
                  --standin PATH --cgi-dir DIR --store FILE --web-dir DIR [unittest options]
"""

import os
import sys
import time
import unittest

from fixtures import (CREATED_SCRIPT, HOSTILE_PAGE, HOSTILE_REQUESTS, MARKUP_TEXT,
                      OVERFLOW_SCRIPT, PHONE, RECORD, SERVICE_TOOLS, SHOWN_RECORD, parse_tools,
                      position_call)
from marionette import Firefox
from services import Services

TOOLS = None
WAIT_S = 15
WINDOW = (800, 1000)
PHONE_FRAME = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Phone</title></head>
<body style="margin:0"><iframe src="/" style="width:{width}px;height:{height}px;border:0">
</iframe></body></html>
"""


class FirefoxPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.services = Services(TOOLS)
        try:
            cls.browser = Firefox(TOOLS.firefox)
        except BaseException:
            cls.services.stop()
            raise
        caps = cls.browser.capabilities
        print(f"\n{caps['browserName']} {caps['browserVersion']}", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.services.stop()

    def setUp(self):
        self.services.start_standin(RECORD)
        self.browser.command("WebDriver:SetWindowRect", {"width": WINDOW[0], "height": WINDOW[1]})
        self.console_start = len(self.browser.console_output())

    def tearDown(self):
        self.check_console()

    def check_console(self):
        """Firefox echoes the page's script errors and warnings on its standard output."""
        origin = self.services.origin
        output = self.browser.console_output()[self.console_start:]
        faults = [line for line in output.splitlines()
                  if line.startswith((f"JavaScript error: {origin}",
                                      f"JavaScript warning: {origin}", "console.error: \"",
                                      "console.warn: \""))]
        self.assertEqual(faults, [], "the browser's console")

    def content_of(self, element_id):
        return self.browser.script("return document.getElementById(arguments[0]).textContent",
                                   element_id)

    def wait_for_text(self, element_id, wanted):
        deadline = time.monotonic() + WAIT_S
        while self.content_of(element_id) != wanted and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.content_of(element_id), wanted, f"#{element_id}")

    def open_page(self):
        self.browser.get(self.services.origin + "/")
        self.wait_until_read()

    def wait_until_read(self):
        deadline = time.monotonic() + WAIT_S
        while self.content_of("refreshed") == "never" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertNotEqual(self.content_of("refreshed"), "never")

    def write(self, fields, answer):
        for element_id, value in fields.items():
            self.browser.type("#" + element_id, value)
        self.browser.script("document.getElementById('write-status').textContent = ''")
        self.browser.click("#send")
        self.wait_for_text("write-status", answer)

    def test_shows_the_record_exactly_with_its_style(self):
        self.open_page()
        shown = {name: self.content_of(name) for name in SHOWN_RECORD}
        self.assertEqual(shown, SHOWN_RECORD)
        # The licence comment before the doctype leaves the page in standards mode.
        self.assertEqual(self.browser.script("return document.compatMode"), "CSS1Compat")
        # A style sheet served with a wrong type would be dropped without a word.
        self.assertGreater(self.browser.script("return document.styleSheets[0].cssRules.length"),
                           0)

    def test_a_write_reads_back_as_characters(self):
        self.open_page()
        self.write({"f-lat": "-4530.5", "f-lng": "01200.25", "f-text": MARKUP_TEXT + " a+b&c"},
                   "Written.")
        self.assertEqual(self.services.calls()[0],
                         position_call(12.004166666666666, -45.50833333333333))
        self.assertEqual(len(self.services.calls()), 2)
        self.browser.click("#refresh")
        self.wait_for_text("text", MARKUP_TEXT + " a+b&c")
        self.assertEqual((self.content_of("lat"), self.content_of("lng"),
                          self.content_of("notation")),
                         ("-4530.5000000", "01200.2500000", "degrees and decimal minutes"))
        created = self.browser.script(CREATED_SCRIPT)
        self.assertEqual(created[0], 0)
        self.assertEqual(created[2:], [0, "Geolocation record"])

    def test_a_mismatch_shows_code_2_and_sends_nothing(self):
        self.open_page()
        self.write({"f-lat": "453015.5", "f-lng": "012.25"},
                   "Error 2: Invalid value: lng and lat format missmatch")
        self.assertEqual(self.services.calls(), [])

    def test_fits_a_phone_width(self):
        # Firefox keeps its window at least 500 pixels wide: the page goes into a frame of the
        # phone's width, which is its viewport.
        with open(os.path.join(self.services.www_dir, "phone.html"), "w") as page:
            page.write(PHONE_FRAME.format(**PHONE))
        self.browser.get(self.services.origin + "/phone.html")
        self.browser.command("WebDriver:SwitchToFrame", {"element": self.browser.element("iframe")})
        try:
            self.wait_until_read()
            self.write({"f-lat": "-453015.5", "f-lng": "-1795959.5"}, "Written.")
            self.wait_for_text("lat", "-453015.50000")
            overflow = self.browser.script(OVERFLOW_SCRIPT)
        finally:
            self.browser.command("WebDriver:SwitchToParentFrame", {})
        # Less the frame's scroll bar, which a phone lays over the page instead.
        width = overflow[0]
        self.assertTrue(PHONE["width"] - 20 <= width <= PHONE["width"], overflow)
        self.assertEqual(overflow, [width, width, []])

    def test_a_hostile_page_writes_nothing(self):
        self.open_page()
        self.write({"f-heading": "45"}, "Written.")
        own_write = ["SetGeoLocationHeading (45.0,)"]
        self.assertEqual(self.services.calls(), own_write)
        with open(os.path.join(self.services.hostile_dir, "index.html"), "w") as page:
            page.write(HOSTILE_PAGE.replace("TARGET", self.services.origin + "/cgi-bin/set.cgi"))
        self.browser.get(self.services.hostile_origin + "/index.html")
        self.wait_for_text("done", "img form fetch")
        self.assertEqual(self.services.foreign_writes(len(HOSTILE_REQUESTS)), HOSTILE_REQUESTS)
        self.assertEqual(self.services.calls(), own_write)


def main():
    global TOOLS
    TOOLS, rest = parse_tools(("firefox",) + SERVICE_TOOLS, __doc__.split("\n\n")[0])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
