"""Headless Chromium driven over its DevTools protocol on a pipe.

Chromium started with --remote-debugging-pipe reads protocol messages on
file descriptor 3 and writes them on 4, each a JSON text ended by a NUL.
Only what the example pages' tests need: pages in separate browser contexts
(visitors with their own cookies), navigation, script evaluation, cookies
read and planted, and downloads into a folder.
"""

import json
import os
import signal
import subprocess
import tempfile
import threading
import time


class CdpError(RuntimeError):
    pass


class Browser:
    def __init__(self, chromium="/usr/bin/chromium"):
        self._profile = tempfile.TemporaryDirectory(prefix="cdp-profile-")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def wire_pipes():
            high_r, high_w = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        self._process = subprocess.Popen(
            [chromium, "--headless=new", "--remote-debugging-pipe", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--user-data-dir=" + self._profile.name, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=wire_pipes, pass_fds=(3, 4), start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next_id = 0
        self._lock = threading.Condition()
        self._replies = {}
        self._events = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buffer = b""
        while True:
            chunk = os.read(self._from_browser, 65536)
            if not chunk:
                break
            buffer += chunk
            while b"\0" in buffer:
                raw, buffer = buffer.split(b"\0", 1)
                message = json.loads(raw)
                with self._lock:
                    if "id" in message:
                        self._replies[message["id"]] = message
                    else:
                        self._events.append(message)
                    self._lock.notify_all()
        with self._lock:
            self._closed = True
            self._lock.notify_all()

    def send(self, method, params=None, session=None, timeout=30):
        with self._lock:
            self._next_id += 1
            ident = self._next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._lock:
            while ident not in self._replies:
                left = deadline - time.monotonic()
                if left <= 0 or getattr(self, "_closed", False):
                    raise CdpError("no answer to %s" % method)
                self._lock.wait(left)
            reply = self._replies.pop(ident)
        if "error" in reply:
            raise CdpError("%s: %s" % (method, reply["error"].get("message")))
        return reply.get("result", {})

    def mark(self):
        """A place in the event stream; wait_event looks only after it."""
        with self._lock:
            return len(self._events)

    def wait_event(self, method, since, session=None, match=lambda params: True, timeout=60):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for event in self._events[since:]:
                    if (event["method"] == method and (session is None or event.get("sessionId") == session)
                            and match(event.get("params", {}))):
                        return event.get("params", {})
                left = deadline - time.monotonic()
                if left <= 0:
                    raise CdpError("no %s within %s s" % (method, timeout))
                self._lock.wait(left)

    def visitor(self, download_dir=None):
        """A page in a browser context of its own: a visitor with no cookies."""
        context = self.send("Target.createBrowserContext")["browserContextId"]
        target = self.send("Target.createTarget", {"url": "about:blank", "browserContextId": context})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        if download_dir:
            self.send("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir,
                                                      "browserContextId": context, "eventsEnabled": True})
        return Page(self, session)

    def close(self):
        try:
            self.send("Browser.close", timeout=5)
        except CdpError:
            pass
        try:
            self._process.wait(10)
        except subprocess.TimeoutExpired:
            pass
        # The browser's own processes (renderers, zygotes) end with its group.
        try:
            os.killpg(self._process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._process.wait()
        os.close(self._to_browser)
        self._profile.cleanup()


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session
        browser.send("Page.enable", session=session)

    def evaluate(self, expression):
        result = self.browser.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                        "awaitPromise": True}, self.session)
        if "exceptionDetails" in result:
            raise CdpError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def loads(self, action, timeout=60):
        """Runs action() (a script text) and waits until the page it leads to has loaded."""
        since = self.browser.mark()
        self.evaluate(action)
        self.browser.wait_event("Page.loadEventFired", since, self.session, timeout=timeout)

    def open(self, url, timeout=60):
        since = self.browser.mark()
        self.browser.send("Page.navigate", {"url": url}, self.session)
        self.browser.wait_event("Page.loadEventFired", since, self.session, timeout=timeout)

    def text(self):
        return self.evaluate("document.body.innerText")

    def status(self):
        """The HTTP status of the page shown."""
        return self.evaluate("performance.getEntriesByType('navigation')[0].responseStatus")

    def cookies(self, url):
        """The cookies this visitor would send to url, HttpOnly ones included."""
        return {c["name"]: c for c in self.browser.send("Network.getCookies", {"urls": [url]}, self.session)["cookies"]}

    def set_cookie(self, name, value, url):
        """Plants a cookie for url, as another page of the same host could."""
        if not self.browser.send("Network.setCookie", {"name": name, "value": value, "url": url},
                                 self.session).get("success", True):
            raise CdpError("the cookie %s was not set" % name)

    def download(self, action, timeout=60):
        """Runs action() and waits for the download it starts; returns its file name."""
        since = self.browser.mark()
        self.evaluate(action)
        begun = self.browser.wait_event("Browser.downloadWillBegin", since, timeout=timeout)
        self.browser.wait_event("Browser.downloadProgress", since, timeout=timeout,
                                match=lambda p: p.get("guid") == begun["guid"] and p.get("state") == "completed")
        return begun["suggestedFilename"]
