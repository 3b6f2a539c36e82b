#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The device's page (web/www) in headless Chromium, driven through chromedriver, against
lighttpd (which sends the page's Content-Security-Policy), or nginx with get.cgi resident, and
busybox httpd, the test get.cgi, a private bus and the stand-in service.

  page_test.py --chromium PATH --chromedriver PATH --lighttpd PATH --busybox PATH
               --dbus-daemon PATH --bus-config FILE --standin PATH --cgi-dir DIR --stage-tool PATH
               --web-dir DIR --screenshot FILE [--apache PATH --apache-modules DIR]
               [--server nginx --nginx PATH --spawn-fcgi PATH] [--axe FILE] [unittest options]
"""

import base64
import os
import sys
import tempfile
import unittest
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from accessibility import AccessibilityChecks
from fixtures import (BIDI_SCRIPT, BUTTON_SCRIPT, CREATED_SCRIPT, FRAME_SCRIPT, FRAMING_PAGE,
                      FRAMINGS, HOSTILE_DONE, HOSTILE_PAGE, LOADED_SCRIPT, MAP_SCRIPT,
                      MARKUP_TEXT, NEEDLE_SCRIPT, OVERFLOW_SCRIPT, PAGE_LIMIT, PHONE, RECORD,
                      REFUSED, REVERSING_TEXT, SERVICE_TOOLS, SHOWN_RECORD, LIVE, OwnWriteChecks,
                      StreamChecks, framing_defence, hostile_requests, loaded_files, map_links,
                      page_size, parse_tools, position_call, refreshing)
from services import PAGE_HEADERS, Services

TOOLS = None
WAIT_S = 15
TALL = {"width": 800, "height": 1600, "deviceScaleFactor": 1, "mobile": False}


def start_browser(profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = TOOLS.chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=800,1000", f"--user-data-dir={profile_dir}"):
        options.add_argument(flag)
    # Chromium refuses to start as root with its sandbox; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(executable_path=TOOLS.chromedriver), options=options)


class PageTest(AccessibilityChecks, OwnWriteChecks, StreamChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.services = Services(TOOLS)
        cls.profile = tempfile.TemporaryDirectory(prefix="geo-chromium-")
        try:
            cls.browser = start_browser(cls.profile.name)
        except BaseException:
            cls.services.stop()
            raise
        caps = cls.browser.capabilities
        print(f"\n{caps['browserName']} {caps['browserVersion']}, chromedriver "
              f"{caps['chrome']['chromedriverVersion'].split()[0]}", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.profile.cleanup()
        cls.services.stop()

    def setUp(self):
        self.console_noise = None
        self.services.start_standin(RECORD)
        self.browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.browser.get_log("browser")  # what an earlier test left

    def tearDown(self):
        self.check_console()

    def check_console(self):
        """Any script error, failed load or warning in the console is a fault of the page."""
        # The browser asks a server for /favicon.ico on its own: the page links no icon, as its
        # policy refuses a data: one.
        entries = [entry for entry in self.browser.get_log("browser")
                   if entry["level"] in ("SEVERE", "WARNING")
                   and "/favicon.ico - Failed to load resource" not in entry["message"]
                   and not (self.console_noise and self.console_noise in entry["message"])]
        self.assertEqual(entries, [], "the browser's console")

    # --- the page

    def open_page(self, origin=None):
        self.browser.get((origin or self.services.origin) + "/")
        self.wait_for_text("refreshed", lambda text: text != "never")

    def evaluate(self, script):
        return self.browser.execute_script(script)

    def click(self, element_id):
        self.browser.find_element(By.ID, element_id).click()

    def content_of(self, element_id):
        """The element's text exactly as the page put it, spaces included."""
        return self.browser.execute_script(
            "return document.getElementById(arguments[0]).textContent", element_id)

    def wait_for_text(self, element_id, wanted):
        condition = wanted if callable(wanted) else lambda text: text == wanted
        try:
            WebDriverWait(self.browser, WAIT_S).until(
                lambda _: condition(self.content_of(element_id)))
        except TimeoutException:
            self.fail(f"#{element_id} shows {self.content_of(element_id)!r}, not {wanted!r}")

    def fill(self, fields):
        """Types each value into its form field; a select is chosen by its text."""
        for element_id, value in fields.items():
            element = self.browser.find_element(By.ID, element_id)
            if element.tag_name == "select":
                Select(element).select_by_visible_text(value)
            else:
                element.clear()
                element.send_keys(value)

    def write(self, fields, answer):
        """Fills in the form, sends it, and waits for the page's account of the answer."""
        self.fill(fields)
        self.browser.execute_script("document.getElementById('write-status').textContent = ''")
        self.browser.find_element(By.ID, "send").click()
        self.wait_for_text("write-status", answer)

    def clear_form(self):
        for field in ("f-lat", "f-lng", "f-heading", "f-text"):
            self.browser.find_element(By.ID, field).clear()
        for field in ("f-valid-pos", "f-valid-heading"):
            Select(self.browser.find_element(By.ID, field)).select_by_visible_text("unchanged")

    def save_screenshot(self, suffix=""):
        """The whole page, not only the window's part of it."""
        height = self.browser.execute_script("return document.documentElement.scrollHeight")
        width = self.browser.execute_script("return document.documentElement.clientWidth")
        shot = self.browser.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
        with open(TOOLS.screenshot.replace(".png", suffix + ".png"), "wb") as file:
            file.write(base64.b64decode(shot["data"]))

    def refresh_until(self, element_id, wanted):
        self.browser.find_element(By.ID, "refresh").click()
        self.wait_for_text(element_id, wanted)

    def shown_record(self):
        return {name: self.content_of(name) for name in SHOWN_RECORD}

    # --- the cases

    def test_shows_the_record_exactly(self):
        self.open_page()
        self.assertEqual(self.shown_record(), SHOWN_RECORD)
        self.assertEqual(self.services.calls(), [])
        # The licence comment before the doctype leaves the page in standards mode.
        self.assertEqual(self.browser.execute_script("return document.compatMode"), "CSS1Compat")
        self.assertEqual(self.browser.execute_script(MAP_SCRIPT),
                         map_links("45.508333", "12.004167"))
        # Under the page's Content-Security-Policy (a violation is a console error): its three
        # files and its reads, nothing else, and the three within their bound.
        with urllib.request.urlopen(self.services.origin + "/") as answer:
            self.assertEqual({name: answer.headers[name] for name in PAGE_HEADERS}, PAGE_HEADERS)
        paths, page_bytes = loaded_files(self.browser.execute_script(LOADED_SCRIPT),
                                         self.services.origin)
        self.assertEqual(paths, ["/", "/app.js", "/cgi-bin/get.cgi", "/style.css"])
        self.assertLess(page_bytes, PAGE_LIMIT)
        self.assertLess(page_size(self.services.www_dir), PAGE_LIMIT)
        print(f"the page's files: {page_bytes} bytes", file=sys.stderr)

    def test_turns_the_needle_by_the_heading(self):
        cases = [
            # heading, valid_heading, what NEEDLE_SCRIPT finds
            ("90.0", "true", [True, 90]),
            ("-160.5", "true", [True, 199.5]),
            ("200.0", "false", [False, None]),
            ("nan", "true", [False, None]),
        ]
        for heading, valid, needle in cases:
            with self.subTest(heading=heading, valid=valid):
                self.services.start_standin(
                    RECORD.replace("heading=90.0", "heading=" + heading).replace(
                        "valid_heading=true", "valid_heading=" + valid))
                self.open_page()
                self.assertEqual(self.browser.execute_script(NEEDLE_SCRIPT), needle)

    def test_a_reversing_text_keeps_to_itself(self):
        self.services.start_standin(RECORD.replace("'on the road'", f"'{REVERSING_TEXT}'"))
        self.open_page()
        self.assertEqual(self.content_of("text"), REVERSING_TEXT)
        left, right, quote = self.browser.execute_script(BIDI_SCRIPT)
        self.assertGreaterEqual(quote, right - 0.5, (left, right, quote))

    def test_writes_in_each_notation_and_reads_them_back(self):
        cases = [
            # form fields, stand-in coordinates, what a read shows, further calls, the map
            # links' position (None: not shown), the needle
            ({"f-lat": "-45.5", "f-lng": "012.25", "f-valid-pos": "false"}, (12.25, -45.5),
             ("-45.500000000", "012.250000000", "decimal degrees", "-45.500000°, 12.250000°"),
             ["SetGeoLocationValidPos (false,)"], None, [True, 90]),
            ({"f-lat": "-4530.5", "f-lng": "-01200.25", "f-heading": "180",
              "f-valid-heading": "false"}, (-12.004166666666666, -45.50833333333333),
             ("-4530.5000000", "-01200.2500000", "degrees and decimal minutes",
              "-45.508333°, -12.004167°"),
             ["SetGeoLocationHeading (180.0,)", "SetGeoLocationValidHeading (false,)"],
             ("-45.508333", "-12.004167"), [False, None]),
            # A "+" sign and "&" in a text travel as typed, in the form's own encoding.
            ({"f-lat": "+453015.5", "f-lng": "0123015.5", "f-heading": "225",
              "f-text": "a+b & c=d"}, (12.504305555555556, 45.504305555555554),
             ("453015.50000", "0123015.50000", "degrees, minutes and decimal seconds",
              "45.504306°, 12.504306°"),
             ["SetGeoLocationHeading (225.0,)", "SetGeoLocationText ('a+b & c=d',)"],
             ("45.504306", "12.504306"), [True, 225]),
        ]
        self.open_page()
        for fields, (longitude, latitude), shown, more, links, needle in cases:
            with self.subTest(fields=fields):
                self.services.start_standin(RECORD)
                self.clear_form()
                self.write(fields, "Written.")
                self.assertEqual(self.services.calls(), [position_call(longitude, latitude)] + more)
                self.refresh_until("lat", shown[0])
                self.assertEqual(tuple(self.content_of(name) for name in
                                       ("lat", "lng", "notation", "degrees")), shown)
                self.assertEqual(self.browser.execute_script(MAP_SCRIPT)[0], links is not None)
                if links:
                    self.assertEqual(self.browser.execute_script(MAP_SCRIPT), map_links(*links))
                self.assertEqual(self.browser.execute_script(NEEDLE_SCRIPT), needle)
        self.assertEqual(self.content_of("text"), "a+b & c=d")
        # The page as it mostly is: live, after a write.
        self.wait_for_text("mode", LIVE)
        self.save_screenshot()

    def test_refreshes_by_itself_and_shows_a_failed_read(self):
        # The refresh alone: a stream would bring the records too, at its own moments. The
        # browser reports the refused stream (503) itself.
        self.services.set_settings("max_streams=0\n")
        self.console_noise = "get.cgi"
        self.open_page()
        # Without its stream the page turns the refresh every 5 s on by itself.
        self.wait_for_text("mode", refreshing(REFUSED))
        self.services.start_standin(RECORD.replace("'on the road'", "'parked'"))
        self.wait_for_text("text", "parked")
        # Paused, so that only the clicks below read.
        self.click("pause")
        read_at = self.content_of("refreshed")
        colours = ("return ['lat', 'compass'].map(id => getComputedStyle("
                   "document.getElementById(id))).map((style, i) => i ? style.opacity : "
                   "style.color)")
        fresh = self.browser.execute_script(colours)
        self.services.stop_standin()
        self.refresh_until("read-status", "The device's geolocation service cannot be reached. "
                           f"Shown: the values of the last read, at {read_at}. Error 3: "
                           "Internal error: The geolocation service com.kelm.GeoLocation1 is "
                           "not on the bus")
        # The last record read stays on the page, greyed, with the time it was read.
        self.assertEqual((self.content_of("lat"), self.content_of("text"),
                          self.content_of("refreshed")), ("45.508333333", "parked", read_at))
        stale = self.browser.execute_script(colours)
        self.assertNotEqual(stale[0], fresh[0])
        self.assertLess(float(stale[1]), float(fresh[1]))
        self.assertEqual(self.browser.execute_script(NEEDLE_SCRIPT), [True, 90])
        self.save_screenshot("-unreachable")

    def test_a_mismatch_shows_code_2_and_sends_nothing(self):
        self.open_page()
        self.write({"f-lat": "45.5", "f-lng": "01200.25", "f-heading": "10"},
                   "Error 2: Invalid value: lng and lat format missmatch")
        self.assertIn("error", self.browser.find_element(By.ID, "write-status").get_attribute(
            "class"))
        self.assertEqual(self.services.calls(), [])
        self.refresh_until("lat", "45.508333333")
        self.assertEqual(self.content_of("heading"), "90.000000")

    def test_text_shows_as_characters_never_as_markup(self):
        text = MARKUP_TEXT
        self.assertLessEqual(len(text.encode()), 100)
        self.open_page()
        elements_before = self.browser.execute_script(
            "return document.getElementsByTagName('*').length")
        self.write({"f-text": text}, "Written.")
        self.assertEqual(len(self.services.calls()), 1)
        self.refresh_until("text", text)
        created = self.browser.execute_script(CREATED_SCRIPT)
        self.assertEqual(created, [0, elements_before, 0, "Geolocation record"])

    def test_fits_a_phone_width(self):
        self.services.start_standin(RECORD.replace("'on the road'", "'" + "x" * 100 + "'"))
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)
        self.open_page()
        self.write({"f-lat": "-453015.5", "f-lng": "-1795959.5"}, "Written.")
        self.refresh_until("lat", "-453015.50000")
        overflow = self.browser.execute_script(OVERFLOW_SCRIPT)
        self.assertEqual(overflow, [PHONE["width"], PHONE["width"], []])
        self.save_screenshot("-phone")

    # --- other pages, against each server

    def test_a_hostile_page_writes_nothing(self):
        for server, origin in self.services.origins().items():
            tricks = self.open_hostile_pages(server, origin)
            # What the browser says of the hostile pages' refused loads is no fault of ours.
            for entry in self.browser.get_log("browser"):
                print(f"hostile page's console: {entry['level']} {entry['message']}",
                      file=sys.stderr)
            self.expect_only_own_write(server, origin, "45", tricks)

    def click_at(self, x, y):
        actions = ActionBuilder(self.browser)
        actions.pointer_action.move_to_location(x, y).click()
        actions.perform()

    def test_a_framing_page_gets_no_clicks_through(self):
        # Tall enough for the write button to be in view.
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", TALL)
        for server, origin in self.services.origins().items():
            self.open_page(origin)
            x, y, width, height = self.browser.execute_script(BUTTON_SCRIPT)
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
                    self.click_at(x, y)
                    self.browser.switch_to.frame(self.browser.find_element(By.TAG_NAME, "iframe"))
                    try:
                        state = self.browser.execute_script(FRAME_SCRIPT)
                    finally:
                        self.browser.switch_to.default_content()
                    self.assertEqual(framing_defence(state, origin), defence, state)
                    # The browser's word on a frame it refused is no fault of the page.
                    self.browser.get_log("browser")
            self.expect_only_own_write(server, origin, "30", [])


def main():
    global TOOLS
    TOOLS, rest = parse_tools(("chromium", "chromedriver", "screenshot") + SERVICE_TOOLS,
                              __doc__.split("\n\n")[0])
    AccessibilityChecks.axe = TOOLS.axe
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
