#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The device's page (web/www) in headless Firefox, driven over Marionette, against the same
servers as the Chromium tests (services.py): the record shown, a write read back, a refused
write, a phone's width, a text that reverses its direction, hostile and framing pages, the
stream behind each server.

  firefox_test.py --firefox PATH --lighttpd PATH --busybox PATH --dbus-daemon PATH
                  --bus-config FILE --standin PATH --cgi-dir DIR --stage-tool PATH --web-dir DIR
                  [--apache PATH --apache-modules DIR]
                  [--server nginx --nginx PATH --spawn-fcgi PATH] [unittest options]
"""

import sys
import time
import unittest
import urllib.request

from fixtures import (BIDI_SCRIPT, BUTTON_SCRIPT, CREATED_SCRIPT, FRAME_SCRIPT, FRAMING_PAGE,
                      FRAMINGS, HOSTILE_DONE, HOSTILE_PAGE, INLINE_SCRIPT, LOADED_SCRIPT,
                      MAP_SCRIPT, MARKUP_TEXT, NEEDLE_SCRIPT, OVERFLOW_SCRIPT, PAGE_LIMIT, PHONE,
                      RECORD, REVERSING_TEXT, SERVICE_TOOLS, SHOWN_RECORD, OwnWriteChecks,
                      StreamChecks, framing_defence, hostile_requests, loaded_files, map_links,
                      page_size, parse_tools, position_call)
from marionette import Firefox
from services import PAGE_HEADERS, Services

TOOLS = None
WAIT_S = 15
WINDOW = (800, 1000)
# Firefox keeps its window at least 500 pixels wide: a zoom makes the viewport narrower.
NARROWEST = 500


class FirefoxPageTest(OwnWriteChecks, StreamChecks, unittest.TestCase):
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
        self.console_noise = None
        self.services.start_standin(RECORD)
        self.browser.command("WebDriver:SetWindowRect", {"width": WINDOW[0], "height": WINDOW[1]})
        self.console_start = len(self.browser.console_output())

    def tearDown(self):
        self.check_console()

    def check_console(self):
        """Firefox echoes the page's script errors and warnings on its standard output."""
        origins = self.services.origins().values()
        output = self.browser.console_output()[self.console_start:]
        faults = [line for line in output.splitlines()
                  if line.startswith(tuple(f"JavaScript {kind}: {origin}" for origin in origins
                                           for kind in ("error", "warning")) +
                                     ("console.error: \"", "console.warn: \""))
                  and not (self.console_noise and self.console_noise in line)]
        self.assertEqual(faults, [], "the browser's console")

    def evaluate(self, script):
        return self.browser.script(script)

    def click(self, element_id):
        self.browser.click("#" + element_id)

    def content_of(self, element_id):
        return self.browser.script("return document.getElementById(arguments[0]).textContent",
                                   element_id)

    def wait_for_text(self, element_id, wanted):
        deadline = time.monotonic() + WAIT_S
        while self.content_of(element_id) != wanted and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.content_of(element_id), wanted, f"#{element_id}")

    def open_page(self, origin=None):
        self.browser.get((origin or self.services.origin) + "/")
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
        self.assertEqual(self.browser.script(NEEDLE_SCRIPT), [True, 90])
        # Firefox does not echo the policy's refusals: nothing that it would refuse is there.
        self.assertEqual(self.browser.script(INLINE_SCRIPT), [])
        # Under the page's Content-Security-Policy: its three files and its reads, nothing
        # else, and the three within their bound.
        with urllib.request.urlopen(self.services.origin + "/") as answer:
            self.assertEqual({name: answer.headers[name] for name in PAGE_HEADERS}, PAGE_HEADERS)
        paths, page_bytes = loaded_files(self.browser.script(LOADED_SCRIPT), self.services.origin)
        self.assertEqual(paths, ["/", "/app.js", "/cgi-bin/get.cgi", "/style.css"])
        self.assertLess(page_bytes, PAGE_LIMIT)
        self.assertLess(page_size(self.services.www_dir), PAGE_LIMIT)

    def test_a_write_reads_back_as_characters(self):
        self.open_page()
        self.write({"f-lat": "-4530.5", "f-lng": "-01200.25", "f-text": MARKUP_TEXT + " a+b&c"},
                   "Written.")
        self.assertEqual(self.services.calls()[0],
                         position_call(-12.004166666666666, -45.50833333333333))
        self.assertEqual(len(self.services.calls()), 2)
        self.browser.click("#refresh")
        self.wait_for_text("text", MARKUP_TEXT + " a+b&c")
        self.assertEqual((self.content_of("lat"), self.content_of("lng"),
                          self.content_of("notation")),
                         ("-4530.5000000", "-01200.2500000", "degrees and decimal minutes"))
        self.assertEqual(self.browser.script(MAP_SCRIPT), map_links("-45.508333", "-12.004167"))
        created = self.browser.script(CREATED_SCRIPT)
        self.assertEqual(created[0], 0)
        self.assertEqual(created[2:], [0, "Geolocation record"])

    def test_a_mismatch_shows_code_2_and_sends_nothing(self):
        self.open_page()
        self.write({"f-lat": "453015.5", "f-lng": "012.25"},
                   "Error 2: Invalid value: lng and lat format missmatch")
        self.assertEqual(self.services.calls(), [])

    def test_fits_a_phone_width(self):
        self.browser.command("WebDriver:SetWindowRect",
                             {"width": NARROWEST, "height": PHONE["height"]})
        self.open_page()
        self.browser.zoom(NARROWEST / PHONE["width"])
        try:
            self.write({"f-lat": "-453015.5", "f-lng": "-1795959.5"}, "Written.")
            self.wait_for_text("lat", "-453015.50000")
            overflow = self.browser.script(OVERFLOW_SCRIPT)
            # Less the scroll bar, which a phone lays over the page instead.
            width = overflow[0]
            self.assertTrue(PHONE["width"] - 20 <= width <= PHONE["width"], overflow)
            self.assertEqual(overflow, [width, width, []])
            self.assertEqual(self.browser.script(MAP_SCRIPT),
                             map_links("-45.504306", "-179.999861"))
        finally:
            self.browser.zoom(1)

    def test_a_reversing_text_keeps_to_itself(self):
        self.services.start_standin(RECORD.replace("'on the road'", f"'{REVERSING_TEXT}'"))
        self.open_page()
        self.assertEqual(self.content_of("text"), REVERSING_TEXT)
        left, right, quote = self.browser.script(BIDI_SCRIPT)
        self.assertGreaterEqual(quote, right - 0.5, (left, right, quote))

    # --- other pages, against each server

    def test_a_hostile_page_writes_nothing(self):
        for server, origin in self.services.origins().items():
            tricks = self.open_hostile_pages(server, origin)
            self.expect_only_own_write(server, origin, "45", tricks)

    def frame_state(self):
        """FRAME_SCRIPT's answer in the frame, once it holds a document: Firefox puts its error
        page in a moment after the load, and a script in between answers nothing."""
        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                state = self.browser.script(FRAME_SCRIPT)
            except RuntimeError:
                state = None
            if (state and state[0] and state[0] != "about:blank") or time.monotonic() > deadline:
                return state
            time.sleep(0.05)

    def test_a_framing_page_gets_no_clicks_through(self):
        # Marionette's navigation away from the page cuts its pagehide listener short, which
        # Firefox reports as a warning of the page's script.
        self.console_noise = "Script terminated by timeout"
        # Tall enough for the write button to be in view.
        self.browser.command("WebDriver:SetWindowRect", {"width": WINDOW[0], "height": 1600})
        for server, origin in self.services.origins().items():
            self.open_page(origin)
            x, y, width, height = self.browser.script(BUTTON_SCRIPT)
            self.assertTrue(0 < x < width and 0 < y < height, "the write button is in view")
            for name, attributes, notice in FRAMINGS:
                # Only busybox lets the page into a frame: lighttpd and nginx send the page's
                # headers.
                defence = notice if server == "busybox" else "the header"
                with self.subTest(server=server, framing=name):
                    name = f"/{server}-{name.replace(' ', '-')}.html"
                    with open(self.services.hostile_dir + name, "w") as page:
                        page.write(FRAMING_PAGE.format(attributes=attributes, page=origin + "/"))
                    self.browser.get(self.services.hostile_origins["cross-site"] + name)
                    # Marionette sends a click to the frame it is in; the frame covers the
                    # window, so the point is the same. An error page in the frame (the
                    # header kept the page out) has nothing to click, and Marionette's clicks
                    # there fail now and then.
                    self.browser.switch_to_frame("iframe")
                    try:
                        if self.frame_state()[0].startswith(origin):
                            self.browser.click_at(x, y)
                        state = self.frame_state()
                    finally:
                        self.browser.switch_to_parent()
                    self.assertEqual(framing_defence(state, origin), defence, state)
            self.expect_only_own_write(server, origin, "30", [])


def main():
    global TOOLS
    TOOLS, rest = parse_tools(("firefox",) + SERVICE_TOOLS, __doc__.split("\n\n")[0])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
