# SPDX-License-Identifier: MIT
"""The device's page for people who use a screen reader or the keyboard alone: axe-core's
WCAG 2.1 A and AA rules over each of the page's states, and the record read and written with
the keyboard. axe-core comes from tools/axe (npm ci --prefix tools/axe) and is put into the
page from that file: nothing is fetched from the network."""

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from fixtures import (LIVE, PAUSED, READS_SCRIPT, RECORD, REFUSED, WAITING, WAIT_S,
                      position_call, refreshing, write_directly)

# The rules of WCAG 2.0 and 2.1, levels A and AA, as axe-core tags them.
WCAG_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]

# axe.run's violations: [rule, impact, what it asks, [each element and why]] each.
AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, { runOnly: { type: 'tag', values: arguments[0] },
                    resultTypes: ['violations'] })
  .then(results => done(results.violations.map(v => [v.id, v.impact, v.help,
          v.nodes.map(n => n.target.join(' ') + ': ' + n.failureSummary)])),
        failure => done('axe failed: ' + failure));"""

# The order in which Tab reaches what the page lets a person use, the map links shown.
TAB_ORDER = ["map-osm", "map-geo", "refresh", "pause", "f-lat", "f-lng", "f-heading", "f-text",
             "f-clear-text", "f-valid-pos", "f-valid-heading", "send"]

# [the element's id, or its tag without one] of the focused element.
FOCUSED_SCRIPT = """
const element = document.activeElement;
return element ? element.id || element.localName : null;"""

# [role, aria-live] of each of the page's status lines: role status is a polite live region.
LIVE_REGIONS_SCRIPT = """
return ['read-status', 'mode', 'write-status'].map(id => document.getElementById(id))
  .map(e => [e.getAttribute('role'), e.getAttribute('aria-live')]);"""


# Counts what is done to each status line from now on, window.spoken[id], as a screen reader
# hears it: each change of a live region's content is read out.
SPOKEN_SCRIPT = """
window.spoken = {};
for (const id of ['read-status', 'mode', 'write-status']) {
  window.spoken[id] = 0;
  new MutationObserver(records => { window.spoken[id] += records.length; })
    .observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
}"""


class AccessibilityChecks:
    """For PageTest (with services, browser, open_page, wait_for_text, content_of, write and a
    console_noise that check_console passes over); `axe` is the path of axe.min.js, or None
    to skip these checks."""

    axe = None

    def axe_violations(self):
        """axe-core's WCAG 2.1 A and AA violations on the page as it is now."""
        if self.axe is None:
            self.skipTest("no axe-core: npm ci --prefix tools/axe")
        if not self.browser.execute_script("return typeof axe !== 'undefined'"):
            with open(self.axe, encoding="utf-8") as source:
                self.browser.execute_script(source.read())
        self.browser.set_script_timeout(60)
        return self.browser.execute_async_script(AXE_RUN, WCAG_TAGS)

    def assert_accessible(self, state):
        with self.subTest(state=state):
            self.assertEqual(self.axe_violations(), [], f"axe-core, the page {state}")

    def test_each_state_passes_wcag_a_and_aa(self):
        # Live, with the record, its compass and its map links.
        self.open_page()
        self.wait_for_text("mode", LIVE)
        self.assert_accessible("live")
        # A write's answer, then a refused write's error.
        self.write({"f-heading": "45"}, "Written.")
        self.assert_accessible("with a write's answer")
        self.write({"f-lat": "45.5", "f-lng": "01200.25"},
                   "Error 2: Invalid value: lng and lat format missmatch")
        self.assert_accessible("with a write's error")
        self.click("pause")
        self.wait_for_text("mode", PAUSED)
        self.assert_accessible("paused")
        # A failed read: the last record kept, greyed, and the error.
        self.services.stop_standin()
        self.click("refresh")
        self.wait_for_text("read-status", lambda text: text.startswith(
            "The device's geolocation service cannot be reached. Shown: the values"))
        self.assert_accessible("with a failed read")
        # Waiting for the service, with no record read yet.
        self.browser.get(self.services.origin + "/")
        self.wait_for_text("mode", WAITING)
        self.wait_for_text("read-status", lambda text: "No record has been read yet" in text)
        self.assert_accessible("waiting for the service")
        # Refreshing every 5 s, its stream refused (the browser reports the 503 itself).
        self.services.start_standin(RECORD)
        self.services.set_settings("max_streams=0\n")
        self.console_noise = "get.cgi"
        self.open_page()
        self.wait_for_text("mode", refreshing(REFUSED))
        self.assert_accessible("refreshing")

    # --- the keyboard alone

    def press(self, *keys):
        ActionChains(self.browser).send_keys(*keys).perform()

    def press_with(self, modifier, key):
        ActionChains(self.browser).key_down(modifier).send_keys(key).key_up(modifier).perform()

    def focused(self):
        return self.browser.execute_script(FOCUSED_SCRIPT)

    def tab_to(self, element_id, backwards=False):
        """Tab (or Shift+Tab) until `element_id` has the focus, within one round of the page."""
        for _ in range(2 * len(TAB_ORDER)):
            if self.focused() == element_id:
                return
            if backwards:
                self.press_with(Keys.SHIFT, Keys.TAB)
            else:
                self.press(Keys.TAB)
        self.fail(f"Tab never reached #{element_id}")

    def test_tab_reaches_every_control_in_order(self):
        self.open_page()
        self.wait_for_text("mode", LIVE)
        reached = []
        for _ in TAB_ORDER:
            self.press(Keys.TAB)
            reached.append(self.focused())
        self.assertEqual(reached, TAB_ORDER)
        # Each focused control shows that it has the focus.
        for element_id in ("refresh", "f-lat", "f-valid-pos", "send"):
            self.tab_to(element_id)
            outline = self.browser.execute_script(
                "const s = getComputedStyle(document.activeElement);"
                "return [s.outlineStyle, parseFloat(s.outlineWidth)]")
            self.assertNotEqual(outline[0], "none", element_id)
            self.assertGreater(outline[1], 0, element_id)

    def test_reads_and_writes_the_record_with_the_keyboard_alone(self):
        self.open_page()
        self.assertEqual(self.browser.execute_script(LIVE_REGIONS_SCRIPT), [["status", None]] * 3)
        self.wait_for_text("mode", LIVE)
        # Reading: pause with Space, then read another client's write with Enter on Refresh.
        self.tab_to("pause")
        self.press(Keys.SPACE)
        self.wait_for_text("mode", PAUSED)
        write_directly(self.services.origin, "text=seen+by+keyboard")
        self.tab_to("refresh", backwards=True)
        self.press(Keys.ENTER)
        self.wait_for_text("text", "seen by keyboard")
        self.assertEqual(self.focused(), "refresh")

        # Writing: each field typed in, a choice made with the arrow keys, Space on Write.
        self.tab_to("f-lat")
        self.press("4530.5", Keys.TAB, "01200.25", Keys.TAB, "180", Keys.TAB, "typed",
                   Keys.TAB, Keys.TAB, Keys.ARROW_DOWN, Keys.TAB, Keys.ARROW_DOWN,
                   Keys.ARROW_DOWN)
        self.assertEqual(self.focused(), "f-valid-heading")
        self.assertEqual([self.browser.execute_script(
            f"return document.getElementById('{name}').value") for name in
            ("f-lat", "f-lng", "f-heading", "f-text", "f-valid-pos", "f-valid-heading")],
            ["4530.5", "01200.25", "180", "typed", "true", "false"])
        self.tab_to("send")
        self.press(Keys.SPACE)
        # The answer is announced in a live region; the focus stays where it was.
        self.wait_for_text("write-status", "Written.")
        self.assertEqual(self.focused(), "send")
        self.assertEqual(self.services.calls(), [
            "SetGeoLocationText ('seen by keyboard',)", position_call(12.004166666666666, 45.50833333333333),
            "SetGeoLocationHeading (180.0,)", "SetGeoLocationText ('typed',)",
            "SetGeoLocationValidPos (true,)", "SetGeoLocationValidHeading (false,)"])

        # Enter in a field sends the form too, and a refused write is announced alike.
        self.tab_to("f-lng", backwards=True)
        self.press_with(Keys.CONTROL, "a")
        self.press("012.25", Keys.ENTER)
        self.wait_for_text("write-status", "Error 2: Invalid value: lng and lat format missmatch")
        self.assertEqual(self.focused(), "f-lng")
        self.assertEqual(len(self.services.calls()), 6)
        # The record read back after the write, as Refresh shows it.
        self.tab_to("refresh", backwards=True)
        self.press(Keys.ENTER)
        self.wait_for_text("lat", "4530.5000000")
        self.assertEqual(self.content_of("text"), "typed")

    def spoken(self):
        return self.browser.execute_script("return window.spoken")

    def test_status_lines_speak_only_when_they_change(self):
        # Live: each change of the record comes, the state line stays as it is.
        self.open_page()
        self.wait_for_text("mode", LIVE)
        self.browser.execute_script(SPOKEN_SCRIPT)
        for text in ("first change", "second change"):
            write_directly(self.services.origin, "text=" + text.replace(" ", "+"))
            self.wait_for_text("text", text)
        self.assertEqual(self.spoken(), {"read-status": 0, "mode": 0, "write-status": 0})
        # Refreshing without the service: each failed read says what the last one said.
        self.services.set_settings("max_streams=0\n")
        self.console_noise = "get.cgi"
        self.open_page()
        self.wait_for_text("mode", refreshing(REFUSED))
        self.services.stop_standin()
        self.wait_for_text("read-status", lambda text: text.startswith(
            "The device's geolocation service cannot be reached."))
        self.browser.execute_script(SPOKEN_SCRIPT)
        reads = self.evaluate(READS_SCRIPT)
        WebDriverWait(self.browser, 2 * WAIT_S).until(
            lambda _: self.evaluate(READS_SCRIPT) >= reads + 2)
        self.assertEqual(self.spoken(), {"read-status": 0, "mode": 0, "write-status": 0})
