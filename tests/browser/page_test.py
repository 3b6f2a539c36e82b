#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The device's page (web/www) in headless Chromium, driven through chromedriver, against
lighttpd (or nginx with get.cgi resident), the test get.cgi, a private bus and the stand-in
service.

  page_test.py --chromium PATH --chromedriver PATH --lighttpd PATH --dbus-daemon PATH
               --bus-config FILE --standin PATH --cgi-dir DIR --store FILE --web-dir DIR
               --screenshot FILE [--server nginx --nginx PATH --spawn-fcgi PATH]
               [unittest options]
"""

import base64
import os
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from fixtures import (CREATED_SCRIPT, HOSTILE_PAGE, HOSTILE_REQUESTS, MARKUP_TEXT,
                      OVERFLOW_SCRIPT, PHONE, RECORD, SERVICE_TOOLS, SHOWN_RECORD, parse_tools,
                      position_call)
from services import Services

TOOLS = None
WAIT_S = 15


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


class PageTest(unittest.TestCase):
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
        self.services.start_standin(RECORD)
        self.browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.browser.get_log("browser")  # what an earlier test left

    def tearDown(self):
        self.check_console()

    def check_console(self):
        """Any script error, failed load or warning in the console is a fault of the page."""
        entries = [entry for entry in self.browser.get_log("browser")
                   if entry["level"] in ("SEVERE", "WARNING")]
        self.assertEqual(entries, [], "the browser's console")

    # --- the page

    def open_page(self):
        self.browser.get(self.services.origin + "/")
        self.wait_for_text("refreshed", lambda text: text != "never")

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

    def test_writes_in_each_notation_and_reads_them_back(self):
        cases = [
            # form fields, stand-in coordinates, what a read shows, further calls
            ({"f-lat": "-45.5", "f-lng": "012.25"}, (12.25, -45.5),
             ("-45.500000000", "012.250000000", "decimal degrees", "-45.500000°, 12.250000°"),
             []),
            ({"f-lat": "4530.5", "f-lng": "-01200.25", "f-heading": "180",
              "f-valid-pos": "false"}, (-12.004166666666666, 45.50833333333333),
             ("4530.5000000", "-01200.2500000", "degrees and decimal minutes",
              "45.508333°, -12.004167°"),
             ["SetGeoLocationHeading (180.0,)", "SetGeoLocationValidPos (false,)"]),
            # A "+" sign and "&" in a text travel as typed, in the form's own encoding.
            ({"f-lat": "+453015.5", "f-lng": "0123015.5", "f-text": "a+b & c=d",
              "f-valid-heading": "false"}, (12.504305555555556, 45.504305555555554),
             ("453015.50000", "0123015.50000", "degrees, minutes and decimal seconds",
              "45.504306°, 12.504306°"),
             ["SetGeoLocationText ('a+b & c=d',)", "SetGeoLocationValidHeading (false,)"]),
        ]
        self.open_page()
        for fields, (longitude, latitude), (lat, lng, notation, degrees), more in cases:
            with self.subTest(fields=fields):
                self.services.start_standin(RECORD)
                self.clear_form()
                self.write(fields, "Written.")
                self.assertEqual(self.services.calls(), [position_call(longitude, latitude)] + more)
                self.refresh_until("lat", lat)
                self.assertEqual((self.content_of("lng"), self.content_of("notation"),
                                  self.content_of("degrees")), (lng, notation, degrees))
        self.assertEqual(self.content_of("text"), "a+b & c=d")
        self.assertEqual(self.content_of("valid_heading"), "false")
        self.save_screenshot()

    def test_refreshes_by_itself_and_shows_a_failed_read(self):
        self.open_page()
        self.services.start_standin(RECORD.replace("'on the road'", "'parked'"))
        self.browser.find_element(By.ID, "auto").click()
        self.wait_for_text("text", "parked")
        self.services.stop_standin()
        self.refresh_until("read-status", "Error 3: Internal error: The geolocation service "
                           "com.kelm.GeoLocation1 is not on the bus")
        # The last record read stays on the page.
        self.assertEqual(self.content_of("lat"), "45.508333333")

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

    def test_a_hostile_page_writes_nothing(self):
        self.open_page()
        self.write({"f-text": "from the device page"}, "Written.")
        own_write = ["SetGeoLocationText ('from the device page',)"]
        self.assertEqual(self.services.calls(), own_write)

        target = self.services.origin + "/cgi-bin/set.cgi"
        with open(os.path.join(self.services.hostile_dir, "index.html"), "w") as page:
            page.write(HOSTILE_PAGE.replace("TARGET", target))
        self.check_console()
        self.browser.get(self.services.hostile_origin + "/index.html")
        self.wait_for_text("done", "img form fetch")
        # What the browser says of the hostile page's refused loads is no fault of ours.
        for entry in self.browser.get_log("browser"):
            print(f"hostile page's console: {entry['level']} {entry['message']}", file=sys.stderr)

        # Each trick reached the server, marked as cross-site by the browser, and the service
        # heard nothing of them: only the device page's own write arrived.
        self.assertEqual(self.services.foreign_writes(len(HOSTILE_REQUESTS)), HOSTILE_REQUESTS)
        self.assertEqual(self.services.calls(), own_write)


def main():
    global TOOLS
    TOOLS, rest = parse_tools(("chromium", "chromedriver", "screenshot") + SERVICE_TOOLS,
                              __doc__.split("\n\n")[0])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
