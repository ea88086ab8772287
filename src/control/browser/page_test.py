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
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testsupport", "browser"))
from headless import LineHarness, browser  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

WAIT = 60  # seconds for the browser to finish the page's requests
IMAGES = 40  # twice the wrong secrets the channel takes in a minute


class Harness(LineHarness):
    def __init__(self, program):
        super().__init__(program, "port")
        self.port = int(self.first_value)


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
