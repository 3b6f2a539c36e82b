# SPDX-License-Identifier: MIT
"""Headless Firefox driven over its own remote protocol, Marionette: Debian ships Firefox ESR
but no geckodriver, so the tests speak the protocol themselves. Only what they use is here."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

from services import die_with_parent

START_BOUND_S = 30
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# A profile that makes no connection of its own, and echoes the page's console on stdout.
# The browser's own scripts are within reach (-remote-allow-system-access) for its zoom.
PREFS = {
    "marionette.port": 0,
    "devtools.console.stdout.content": True,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.disabledForTesting": True,
    "network.connectivity-service.enabled": False,
    "network.captive-portal-service.enabled": False,
    "browser.safebrowsing.update.enabled": False,
    "extensions.update.enabled": False,
    "remote.prefs.recommended": True,
}


class Firefox:
    def __init__(self, binary):
        self.profile = tempfile.mkdtemp(prefix="geo-firefox-")
        with open(os.path.join(self.profile, "user.js"), "w") as prefs:
            for name, value in PREFS.items():
                prefs.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
        self.console_path = os.path.join(self.profile, "console.log")
        self.console = open(self.console_path, "wb")
        self.process = subprocess.Popen(
            [binary, "--headless", "--marionette", "-remote-allow-system-access", "--no-remote",
             "--profile", self.profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=die_with_parent)
        self.next_id = 0
        try:
            self.socket = socket.create_connection(("127.0.0.1", self._port()), timeout=60)
            self.buffer = b""
            self.version = self._receive()  # the server's greeting
            self.capabilities = self.command("WebDriver:NewSession", {})["capabilities"]
        except BaseException:
            self.quit()
            raise

    def _port(self):
        """Firefox writes the port it listens on into the profile once it does."""
        active = os.path.join(self.profile, "MarionetteActivePort")
        deadline = time.monotonic() + START_BOUND_S
        while time.monotonic() < deadline:
            if os.path.exists(active):
                with open(active) as file:
                    text = file.read().strip()
                if text:
                    return int(text)
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("Firefox did not start Marionette: " + self.console_output())

    def _receive(self):
        """One message: its length in decimal, a colon, and that many bytes of JSON."""
        while b":" not in self.buffer:
            self._read()
        length, _, rest = self.buffer.partition(b":")
        while len(rest) < int(length):
            self.buffer = length + b":" + rest
            self._read()
            length, _, rest = self.buffer.partition(b":")
        self.buffer = rest[int(length):]
        return json.loads(rest[:int(length)])

    def _read(self):
        chunk = self.socket.recv(65536)
        if not chunk:
            raise RuntimeError("Firefox closed the connection: " + self.console_output())
        self.buffer += chunk

    def command(self, name, parameters):
        self.next_id += 1
        data = json.dumps([0, self.next_id, name, parameters]).encode()
        self.socket.sendall(str(len(data)).encode() + b":" + data)
        while True:
            kind, message_id, error, result = self._receive()
            if kind == 1 and message_id == self.next_id:
                break
        if error:
            raise RuntimeError(f"{name}: {error.get('error')}: {error.get('message')}")
        return result

    def get(self, url):
        self.command("WebDriver:Navigate", {"url": url})

    def script(self, body, *args):
        return self.command("WebDriver:ExecuteScript", {"script": body, "args": list(args)})["value"]

    def element(self, css):
        return self.command("WebDriver:FindElement", {"using": "css selector", "value": css})[
            "value"][ELEMENT]

    def type(self, css, text):
        element = self.element(css)
        self.command("WebDriver:ElementClear", {"id": element})
        self.command("WebDriver:ElementSendKeys", {"id": element, "text": text})

    def click(self, css):
        self.command("WebDriver:ElementClick", {"id": self.element(css)})

    def click_at(self, x, y):
        """A click at a point of the viewport, on whatever is drawn there."""
        self.command("WebDriver:PerformActions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": round(x), "y": round(y), "origin": "viewport"},
                        {"type": "pointerDown", "button": 0},
                        {"type": "pointerUp", "button": 0}]}]})
        self.command("WebDriver:ReleaseActions", {})

    def switch_to_frame(self, css):
        self.command("WebDriver:SwitchToFrame", {"element": self.element(css)})

    def switch_to_parent(self):
        self.command("WebDriver:SwitchToParentFrame", {})

    def zoom(self, factor):
        """The zoom of the page shown (until the next page): a zoom of 4/3 on a window 500
        pixels wide, Firefox's least width, makes a viewport 375 pixels wide."""
        self.command("Marionette:SetContext", {"value": "chrome"})
        try:
            self.script("gBrowser.selectedBrowser.fullZoom = arguments[0]", factor)
        finally:
            self.command("Marionette:SetContext", {"value": "content"})

    def console_output(self):
        self.console.flush()
        with open(self.console_path, encoding="utf-8", errors="replace") as file:
            return file.read()

    def quit(self):
        try:
            if getattr(self, "socket", None):
                self.command("Marionette:Quit", {})
                self.socket.close()
        except (OSError, RuntimeError):
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.console.close()
        shutil.rmtree(self.profile, ignore_errors=True)
