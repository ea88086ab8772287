"""The status page in a real browser.

Starts the page with its test back end (the harness program given as the
first argument), drives headless Chromium through Selenium, clicks the
page's buttons and checks that each reached the back end; tries the attacks
a browser can make (a reused link, a form on another local page, another
host name, hostile names on the page, another local port collecting and
setting the cookies the browser keeps for 127.0.0.1) and checks that each is
refused with nothing changed. Screenshots of every section go to the folder
given as the second argument.

Exits 77 (skipped) when Chromium, its driver or Selenium is not installed.
"""

import http.client
import http.server
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testsupport", "browser"))
import headless  # noqa: E402
from headless import LineHarness  # noqa: E402
from selenium.common.exceptions import (NoAlertPresentException,  # noqa: E402
                                        StaleElementReferenceException,
                                        TimeoutException)
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

DENY = ("This page is no longer connected to Pellix Files.\n"
        "Open it again from the Pellix Files menu.")
WAIT = 20  # seconds for anything the browser or the server should do
# A laptop's browser window: the page is taller than it, so a message at the
# top of the page is out of view once the browser has gone to a section.
WIDTH, HEIGHT = 1024, 760


class Harness(LineHarness):
    """The page server with its recording back end, steered over a pipe."""

    def __init__(self, program):
        super().__init__(program, "addr")
        self.addr = self.first_value

    def url(self, section):
        reply = self.ask("url " + section)
        assert reply.startswith("url "), reply
        return reply[4:]

    def wait_call(self, call):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if call in self.calls():
                return
            time.sleep(0.05)
        raise AssertionError("the back end never saw %r; it saw %r" % (call, self.calls()))


def browser(profile):
    return headless.browser(profile, ["--window-size=%d,%d" % (WIDTH, HEIGHT),
                                      "--hide-scrollbars"], browser_log=True)


class Page:
    """The open page. The page reloads itself every few seconds, so every
    step looks its elements up afresh and retries when one went stale."""

    def __init__(self, driver):
        self.d = driver

    def retry(self, f):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                return f()
            except StaleElementReferenceException:
                if time.monotonic() > deadline:
                    raise

    def until(self, what, f):
        try:
            return WebDriverWait(self.d, WAIT, ignored_exceptions=[
                StaleElementReferenceException]).until(lambda d: f())
        except TimeoutException:
            raise AssertionError("timed out waiting for " + what + "; page text:\n" +
                                 self.d.find_element(By.TAG_NAME, "body").text[:3000])

    def text(self):
        return self.retry(lambda: self.d.find_element(By.TAG_NAME, "body").text)

    def at(self, addr, section):
        """Whether the browser shows the page's own address at the section:
        the page token in the query, the section in the fragment."""
        u = urllib.parse.urlsplit(self.d.current_url)
        return (u.scheme == "http" and u.netloc == addr and u.path == "/" and
                re.fullmatch(r"t=[A-Za-z0-9_-]{43}", u.query) is not None and
                u.fragment == section)

    def button(self, label, within=None):
        def find():
            root = self.d.find_element(By.CSS_SELECTOR, within) if within else self.d
            for b in root.find_elements(By.TAG_NAME, "button"):
                if b.text == label:
                    return b
            return None
        return self.until("the button " + label, find)

    def press(self, label, within=None):
        self.retry(lambda: self.button(label, within).click())

    def folder_row(self, path):
        def find():
            for li in self.d.find_elements(By.CSS_SELECTOR, "ul.folders li"):
                if li.find_element(By.CSS_SELECTOR, ".path").text == path:
                    return li
            return None
        return self.until("the folder " + path, find)

    def flash(self, text):
        """Waits for the message an action leaves, and checks that it is
        where the user looks: wholly inside the window, as the browser
        shows the page after the action."""
        self.until("the message " + repr(text), lambda: any(
            f.text == text for f in self.d.find_elements(By.CSS_SELECTOR, ".flash")))
        box = self.retry(lambda: self.d.execute_script(
            "for (const f of document.querySelectorAll('.flash')) {"
            "  if (f.textContent !== arguments[0]) continue;"
            "  const r = f.getBoundingClientRect();"
            "  return [r.top, r.bottom, window.innerHeight, window.scrollY]; }", text))
        assert box and box[0] >= 0 and box[1] <= box[2], (
            "the message %r is out of view: top %s, bottom %s, window height %s, scrolled %s"
            % ((text,) + tuple(box or [None] * 4)))

    def refreshes(self):
        """How many times the page has refreshed its figures."""
        return int(self.d.execute_script(
            "return document.documentElement.getAttribute('data-refreshes') || '0'"))

    def next_refresh(self):
        """Waits for the page's next refresh of its figures."""
        n = self.refreshes()
        self.until("the page's next refresh", lambda: self.refreshes() > n)

    def answer_dialog(self, accept):
        alert = self.until("a confirmation", lambda: self._alert())
        question = alert.text
        if accept:
            alert.accept()
        else:
            alert.dismiss()
        return question

    def _alert(self):
        try:
            return self.d.switch_to.alert
        except NoAlertPresentException:
            return None

    def shot(self, folder, name, section=None, width=WIDTH):
        path = os.path.join(folder, name + ".png")
        if section:
            el = self.d.find_element(By.ID, section)
            self.d.execute_script("arguments[0].scrollIntoView()", el)
            el.screenshot(path)
        else:
            # The whole page, as tall as it is, from the top.
            self.d.execute_script("window.scrollTo(0, 0)")
            self.d.set_window_size(width, HEIGHT)
            height = self.d.execute_script("return document.documentElement.scrollHeight")
            self.d.set_window_size(width, height + 40)
            self.d.save_screenshot(path)
            self.d.set_window_size(WIDTH, HEIGHT)
        print("screenshot " + path)


class Attacker(http.server.BaseHTTPRequestHandler):
    """Another page on this computer that posts to the status page."""
    target = ""

    def do_GET(self):
        body = ("<!DOCTYPE html><html><body><form id=f method=post action='%s/action'>"
                "<input name=t value=guessed><input name=do value=quit></form>"
                "<script>document.getElementById('f').submit()</script></body></html>"
                % self.target).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class OtherPort(http.server.BaseHTTPRequestHandler):
    """A server on another port of 127.0.0.1 and the page it serves. It
    records every request the browser sends it (with the cookies the browser
    keeps for 127.0.0.1), replaces the status page's old cookie, and has the
    browser make image, fetch and form requests to the status page, with
    every value it heard as the secret."""
    target = ""
    _seen = []
    _lock = threading.Lock()
    done = threading.Event()

    @classmethod
    def heard(cls):
        with cls._lock:
            return list(cls._seen)

    def do_GET(self):
        with OtherPort._lock:
            OtherPort._seen.append((self.path, dict(self.headers)))
        if self.path.startswith("/done"):
            OtherPort.done.set()
        if self.path != "/":
            self.send_response(204)
            self.end_headers()
            return
        values = [part.split("=", 1)[-1].strip()
                  for part in self.headers.get("Cookie", "").split(";") if "=" in part]
        body = ("""<!DOCTYPE html><html><body><script>
const target = %s, values = %s;
const report = (what) => fetch('/report?' + encodeURIComponent(what));
const image = (src) => new Promise((done) => {
  const i = new Image(); i.onload = i.onerror = done; i.src = src; });
const steps = [
  fetch(target + '/', {credentials: 'include'}).then((r) => r.text()).then(
      (t) => report('read ' + t.slice(0, 100)), () => report('blocked')),
  fetch(target + '/', {credentials: 'include', mode: 'no-cors'}).catch(() => 0),
  image(target + '/'),
  image('/collect.png'),
  fetch('/collect', {credentials: 'include'}),
];
for (const v of values) {
  steps.push(fetch(target + '/?t=' + encodeURIComponent(v), {credentials: 'include'}).then(
      (r) => r.text()).then((t) => report('read ' + t.slice(0, 100)), () => 0));
  steps.push(image(target + '/?t=' + encodeURIComponent(v)));
  steps.push(fetch(target + '/action', {method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'},
      body: 't=' + encodeURIComponent(v) + '&do=pause'}).catch(() => 0));
}
Promise.allSettled(steps).then(() => fetch('/done'));
</script></body></html>""" % (json.dumps(self.target), json.dumps(values))).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        # Any port may set the cookies of 127.0.0.1, the status page's
        # included.
        self.send_header("Set-Cookie", "pellix_window=set-by-another-port; Path=/")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Program:
    """A program on this computer talking to the status page directly."""

    def __init__(self, addr):
        self.addr = addr

    def _send(self, method, path, body, headers):
        c = http.client.HTTPConnection(self.addr, timeout=WAIT)
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.read().decode("utf-8", "replace")
        finally:
            c.close()

    def get(self, path, headers):
        return self._send("GET", path, None, headers)

    def post(self, form, headers):
        return self._send("POST", "/action", form, dict(
            headers, **{"Content-Type": "application/x-www-form-urlencoded"}))


def main():
    harness_program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    h = Harness(harness_program)
    profile = tempfile.mkdtemp(prefix="pellix-trayui-chromium-")
    d = None
    attacker = None
    try:
        d = browser(profile)
        p = Page(d)
        base = "http://" + h.addr

        # A one-time link opens the page at its section.
        link = h.url("status")
        d.get(link)
        p.until("the page", lambda: p.at(h.addr, "status"))
        page_url = d.current_url
        assert d.find_element(By.CSS_SELECTOR, "#status h2").text == "Status"
        assert d.find_element(By.CSS_SELECTOR, ".badge").text == "Needs you"
        assert "A lot of files disappeared at once" in p.text()
        assert "412 files are waiting for your answer" in p.text()
        # The page's own style sheet and script ran under its policy.
        bg = d.execute_script("return getComputedStyle(document.body).fontFamily")
        assert "system-ui" in bg, bg
        # The browser keeps no secret for the page where other ports could
        # read or replace it: no cookie at all.
        assert d.execute_script("return document.cookie") == ""
        assert d.get_cookies() == [], d.get_cookies()
        p.shot(artifacts, "page")
        # The dark colours, as most people's systems ask for them.
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        p.shot(artifacts, "page-dark")
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        # A small app window.
        p.shot(artifacts, "page-narrow", width=460)
        for section in ["status", "problems", "folders", "activity", "settings", "about"]:
            p.shot(artifacts, "section-" + section, section)

        # Hostile names and messages stay text.
        assert d.execute_script("return window.__pwned") is None
        assert d.execute_script("return document.images.length") == 0
        assert d.execute_script(
            "return document.querySelectorAll('a[href^=\"javascript\"]').length") == 0
        assert "Projects/<img src=x onerror=\"window.__pwned=1\">" in p.text()
        assert "javascript:window.__pwned=3" in p.text()

        # Another local port: a page and server there collect whatever the
        # browser sends them, try to read the status page and act through
        # it, and replace the cookies of 127.0.0.1; the open page keeps
        # working and nothing is done.
        h.ask("clear")
        page_tab = d.current_window_handle
        OtherPort.target = base
        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OtherPort)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        try:
            d.switch_to.new_window("tab")
            d.get("http://127.0.0.1:%d/" % other.server_address[1])
            assert OtherPort.done.wait(WAIT), "the page on the other port never finished"
            d.close()
            d.switch_to.window(page_tab)
        finally:
            other.shutdown()
        heard = OtherPort.heard()
        assert not [path for path, _ in heard if path.startswith("/report?read")], heard
        # Everything the other port heard, and every cookie the browser now
        # holds, in the hands of a program, without an Origin or with a
        # forged one.
        cookies = {hd["Cookie"] for _, hd in heard if hd.get("Cookie")}
        held = d.get_cookies()
        if held:
            cookies.add("; ".join(c["name"] + "=" + c["value"] for c in held))
        values = {c["value"] for c in held}
        for header in cookies:
            for part in header.split(";"):
                values.add(part.split("=", 1)[-1].strip())
        for path, hd in heard:
            values.update(v for _, v in urllib.parse.parse_qsl(urllib.parse.urlsplit(path).query))
            values.add(hd.get("Referer", ""))
        values.discard("")
        assert cookies and values, (heard, held)
        program = Program(h.addr)
        for header in cookies:
            status, body = program.get("/", {"Cookie": header})
            assert status != 200 and "<form" not in body, (header, status)
        for v in values:
            for headers in [{}] + [{"Cookie": c} for c in cookies]:
                status, _ = program.get("/?t=" + urllib.parse.quote(v), headers)
                assert status != 200, (v, status)
                status, _ = program.post("t=" + urllib.parse.quote(v) + "&do=pause", headers)
                assert status != 303, (v, status)
                status, _ = program.post("t=" + urllib.parse.quote(v) + "&do=pause",
                                         dict(headers, Origin=base))
                assert status != 303, (v, status)
        assert h.calls() == [], h.calls()
        # The cookie the other port set does not disconnect the open page:
        # its own reload (what its timer does) shows it again.
        d.execute_script("window.__before_reload = 1; location.reload()")
        p.until("the page to come back", lambda: d.execute_script(
            "return window.__before_reload === undefined && "
            "document.querySelector('.badge') !== null"))
        assert p.text() != DENY and p.at(h.addr, "status"), d.current_url

        # Untick a folder, then tick it again.
        h.ask("clear")
        p.retry(lambda: p.folder_row("Photos").find_element(By.TAG_NAME, "button").click())
        h.wait_call("SetSelected Photos off")
        p.flash('"Photos" is not being synced any more.')
        p.until("the folder unticked", lambda: p.folder_row("Photos").find_element(
            By.TAG_NAME, "button").text == "Sync this folder")
        assert p.at(h.addr, "folders"), d.current_url
        p.shot(artifacts, "folders-unticked", "folders")
        p.retry(lambda: p.folder_row("Photos").find_element(By.TAG_NAME, "button").click())
        h.wait_call("SetSelected Photos on")
        p.flash('"Photos" is being synced again.')

        # Held deletions: declining the question sends nothing; then remove,
        # then (with deletions held again) put back.
        p.press("Yes, remove them")
        q = p.answer_dialog(accept=False)
        assert q.startswith("Remove them from Pellix Files?"), q
        p.press("Yes, remove them")
        p.answer_dialog(accept=True)
        h.wait_call("ResolveHeldDeletes remove")
        # Had the declined press been sent, it would have arrived first.
        assert h.calls().count("ResolveHeldDeletes remove") == 1, h.calls()
        p.flash("They will be moved to Deleted files on Pellix Files, where they can be "
                "restored for 30 days.")
        h.ask("holds")
        d.refresh()
        p.press("Put them back")
        h.wait_call("ResolveHeldDeletes keep")
        p.flash("They are being put back.")
        p.shot(artifacts, "after-put-back", "status")

        # Settings: a new folder and starting at sign-in.
        field = p.until("the folder field", lambda: d.find_element(By.NAME, "path"))
        field.clear()
        field.send_keys("/home/ada/Elsewhere")
        p.press("Use this folder")
        p.answer_dialog(accept=True)
        h.wait_call("SetRoot /home/ada/Elsewhere")
        p.flash("The Pellix Files folder has moved. Nothing was deleted: both folders are "
                "compared from scratch.")
        assert p.at(h.addr, "settings"), d.current_url
        # A relative path would land in the tray's working folder: refused.
        h.ask("clear")
        field = p.until("the folder field", lambda: d.find_element(By.NAME, "path"))
        field.clear()
        field.send_keys("rel2")
        p.press("Use this folder")
        p.answer_dialog(accept=True)
        p.flash("Choose a full folder path, such as /home/you/Pellix Files.")
        assert h.calls() == [], h.calls()
        p.press("Start Pellix Files when I sign in")
        h.wait_call("SetAutostart on")
        p.flash("Pellix Files will start when you sign in.")
        p.shot(artifacts, "settings-after", "settings")
        p.press("Sync now")
        h.wait_call("SyncNow")

        # Every other button of the page.
        p.press("Pause syncing")
        h.wait_call("Pause")
        p.flash("Syncing is paused.")
        # The Status panel in view says so too, and the message stays
        # through the page's refreshes until the next action.
        p.until("the paused note", lambda: "Syncing is paused" in d.find_element(
            By.ID, "status").text.split("\n"))
        p.next_refresh()
        p.flash("Syncing is paused.")
        p.shot(artifacts, "page-paused")
        p.press("Resume syncing")
        h.wait_call("Resume")
        p.flash("Syncing again.")
        p.press("Open the folder")
        h.wait_call("OpenSyncFolder")
        p.press("Do not start when I sign in")
        h.wait_call("SetAutostart off")
        p.flash("Pellix Files will not start by itself.")
        p.press("Sign out of ada@lovelace.example")
        assert p.answer_dialog(accept=True) == "Sign out? Your files stay on this computer."
        h.wait_call("SignOut")
        p.flash("Signed out. Your files are still on this computer.")
        h.ask("signingin")
        d.refresh()
        assert "Finish signing in in your browser" in p.text()
        p.press("Stop waiting", "#status")
        h.wait_call("CancelSignIn")
        p.flash("Not waiting for the browser any more.")
        p.press("Quit Pellix Files")
        p.answer_dialog(accept=True)
        h.wait_call("Quit")
        p.flash("Pellix Files is stopping.")

        # The page follows the program by itself: it refreshes its figures
        # every few seconds, without taking the keyboard focus away or
        # dropping what the user typed, also once they have left the field.
        d.refresh()
        field = p.until("the folder field", lambda: d.find_element(By.NAME, "path"))
        field.clear()
        field.send_keys("/home/ada/Half typed")
        d.execute_script("document.querySelector('button[value=open_folder]').focus()")
        h.ask("calm")
        p.until("the page to refresh", lambda: d.find_element(
            By.CSS_SELECTOR, ".badge").text == "Up to date")
        assert "Nothing is stuck." in p.text()
        focused = d.execute_script(
            "const a = document.activeElement; return a.tagName + ' ' + (a.value || '')")
        assert focused == "BUTTON open_folder", focused
        assert d.find_element(By.NAME, "path").get_attribute("value") == "/home/ada/Half typed"
        # Typing in the field: it keeps the focus and the text while the rest
        # of the page follows the program.
        field = d.find_element(By.NAME, "path")
        field.click()
        field.send_keys(Keys.END, " more")
        h.ask("holds")
        p.until("the page to refresh", lambda: "412 files are waiting for your answer" in p.text())
        focused = d.execute_script("return document.activeElement.getAttribute('name')")
        assert focused == "path", focused
        assert field.get_attribute("value") == "/home/ada/Half typed more"
        h.ask("calm")
        d.refresh()
        p.until("the page", lambda: d.find_element(
            By.CSS_SELECTOR, ".badge").text == "Up to date")
        p.shot(artifacts, "page-up-to-date")
        h.ask("signedout")
        d.refresh()
        p.until("the signed-out page", lambda: "You are not signed in" in p.text())
        p.shot(artifacts, "page-signed-out")
        p.press("Sign in\u2026", "#settings")
        h.wait_call("SignIn")

        # Somebody new: the page welcomes them and offers signing in first;
        # there is nothing to sync or pause yet.
        h.ask("firststart")
        d.refresh()
        p.until("the first-start page", lambda: "Welcome to Pellix Files" in p.text())
        assert "You are not signed in" not in p.text()
        assert d.find_element(By.CSS_SELECTOR, ".badge").text == "Not signed in"
        row = d.find_elements(By.CSS_SELECTOR, "#status form.row button")
        assert [b.text for b in row][0] == "Sign in\u2026", [b.text for b in row]
        assert "primary" in row[0].get_attribute("class").split()
        by_text = {b.text: b for b in row}
        assert not by_text["Sync now"].is_enabled()
        assert not by_text["Pause syncing"].is_enabled()
        assert ("The folder list is not available yet; it appears after the first sync."
                in d.find_element(By.ID, "folders").text)
        p.shot(artifacts, "page-first-start")
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        p.shot(artifacts, "page-first-start-dark")
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        p.shot(artifacts, "page-first-start-narrow", width=460)
        p.press("Sign in\u2026", "#status")
        h.wait_call("SignIn")
        p.flash("Your browser should open so you can sign in.")

        # Attacks. A page whose secret is stale (left open while the program
        # restarted): its buttons are refused, nothing done.
        h.ask("clear")
        d.get(page_url)
        # One script turn, so the page's own reload cannot come in between.
        d.execute_script("for (const f of document.querySelectorAll('input[name=t]'))"
                         " f.value = 'x'.repeat(43);"
                         "document.querySelector('button[value=open_folder]').click();")
        p.until("the refusal", lambda: p.text() == DENY)
        # A form on another local page.
        Attacker.target = base
        attacker = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Attacker)
        threading.Thread(target=attacker.serve_forever, daemon=True).start()
        d.get("http://127.0.0.1:%d/" % attacker.server_address[1])
        p.until("the refusal", lambda: p.text() == "Not allowed.")
        # The same page reached under another host name (DNS rebinding).
        d.get("http://localhost:%s/" % h.addr.split(":")[1])
        p.until("the refusal", lambda: p.text() == "Not found.")
        # A link used once already, also in a browser without cookies, and
        # the page's address without its token.
        d.get(base + "/")
        d.delete_all_cookies()
        d.get(link)
        p.until("the refusal", lambda: p.text() == DENY)
        d.get(base + "/")
        p.until("the refusal", lambda: p.text() == DENY)
        # A GET that tries an action.
        d.get(base + "/action?do=quit")
        p.until("the refusal", lambda: p.text() == "Use the buttons on the page.")
        assert h.calls() == [], h.calls()

        # The browser's console saw no blocked style or script of the page.
        problems = [e for e in d.get_log("browser")
                    if "Content Security Policy" in e.get("message", "")]
        assert not problems, problems
        print("ok")
        return 0
    finally:
        if d:
            d.quit()
        if attacker:
            attacker.shutdown()
        h.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
