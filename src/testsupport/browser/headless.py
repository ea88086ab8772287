"""What the browser tests share: finding headless Chromium, its driver and
Selenium (a test is skipped, exit 77, when one is missing), starting the
browser with a fresh profile, and steering a test harness program that
answers one line per command over a pipe.
"""

import os
import shutil
import subprocess
import sys

SKIP = 77


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIP)


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or (
    "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if not CHROMIUM:
    skip("Chromium is not installed (Debian package chromium)")
if not DRIVER:
    skip("the Chromium driver is not installed (Debian package chromium-driver)")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError as e:
    skip("Selenium is not installed (Debian package python3-selenium): %s" % e)


def browser(profile, extra_flags=(), browser_log=False):
    """Headless Chromium with the profile folder `profile`, kept off the
    network the machine does not have."""
    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, *extra_flags]:
        o.add_argument(flag)
    # Chromium's sandbox cannot start as root; anyone else keeps it.
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    if browser_log:
        o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(executable_path=DRIVER), options=o)


class LineHarness:
    """A harness program steered over a pipe: its first line names where it
    listens ("<word> <value>"), each command gets one line back, and "calls"
    lists what its back end was asked, ended by "end"."""

    def __init__(self, program, first_word):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        assert first and first[0] == first_word, first
        self.first_value = first[1]

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def calls(self):
        self.proc.stdin.write("calls\n")
        self.proc.stdin.flush()
        out = []
        while True:
            line = self.proc.stdout.readline().rstrip("\n")
            if line == "end" or not line:
                return out
            out.append(line[len("call "):])

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
