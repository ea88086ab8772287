"""The control channel against a web page in a real browser.

Starts the control channel with a recording back end (the harness program
given as the first argument), serves a page from another port of 127.0.0.1
that loads dozens of images from the control port and sends requests to its
commands, opens it in headless Chromium through Selenium, and checks that
nothing ran and that the console's own client still reaches the daemon
afterwards (a page must not use up the limit of wrong secrets).

Exits 77 (skipped) when Chromium, its driver or Selenium is not installed.
"""

import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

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
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:
    skip("Selenium is not installed (Debian package python3-selenium): %s" % e)

WAIT = 60  # seconds for the browser to finish the page's requests
IMAGES = 40  # twice the wrong secrets the channel takes in a minute


class Harness:
    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        assert first and first[0] == "port", first
        self.port = int(first[1])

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


def attacker_page(port):
    """Requests a page can aim at the port without reading the answer:
    images of the paths that take GET (with and without a referrer), plain
    and form-like fetches of commands, a beacon. The title turns to "done"
    once all have settled."""
    target = "http://127.0.0.1:%d" % port
    imgs = []
    for i in range(IMAGES):
        path = ["/status", "/problems", "/activity", "/folders"][i % 4]
        policy = ' referrerpolicy="no-referrer"' if i % 2 else ""
        imgs.append('<img src="%s%s?i=%d"%s onload="settle()" onerror="settle()">'
                    % (target, path, i, policy))
    return """<!DOCTYPE html>
<html><head><title>loading</title><script>
var left = %d + 3;
function settle() { if (--left === 0) document.title = "done"; }
</script></head><body>
%s
<script>
fetch("%s/pause", {method: "POST", mode: "no-cors"}).then(settle, settle);
fetch("%s/quit", {method: "POST", mode: "no-cors", referrerPolicy: "no-referrer",
                  headers: {"Content-Type": "text/plain"}, body: "x"}).then(settle, settle);
fetch("%s/holds/remove", {method: "POST", mode: "no-cors", referrerPolicy: "no-referrer",
                          body: new URLSearchParams("a=1")}).then(settle, settle);
navigator.sendBeacon("%s/sync", "x");
</script></body></html>
""" % (IMAGES, "\n".join(imgs), target, target, target, target)


class PageServer:
    def __init__(self, body):
        data = body.encode("utf-8")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()


def browser(profile):
    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile]:
        o.add_argument(flag)
    # Chromium's sandbox cannot start as root; anyone else keeps it.
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(executable_path=DRIVER), options=o)


def main():
    harness = Harness(sys.argv[1])
    page = PageServer(attacker_page(harness.port))
    profile = tempfile.mkdtemp(prefix="pellix-control-browser-")
    driver = None
    try:
        assert harness.ask("check") == "ok", "the console could not reach the daemon at first"
        driver = browser(profile)
        driver.get("http://127.0.0.1:%d/" % page.port)
        WebDriverWait(driver, WAIT).until(lambda d: d.title == "done")
        # Once more, so the page's requests far outnumber what the limiter
        # takes in one minute.
        driver.refresh()
        WebDriverWait(driver, WAIT).until(lambda d: d.title == "done")
        reply = harness.ask("check")
        assert reply == "ok", "after the page, the console got: " + reply
        calls = harness.calls()
        assert calls == [], "the page ran commands: %r" % calls
        print("ok: %d requests from the page were refused; the console still gets in"
              % (2 * (IMAGES + 4)))
    finally:
        if driver:
            driver.quit()
        page.close()
        harness.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
