"""The README's browser page, as it is written there, in headless Chromium
against the real binary on the scripted test model: served from localhost it
streams and fetches answers; opened as a local file it is refused."""

import asyncio
import functools
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import websockets  # noqa: E402  (Debian's python3-websockets)

from kestrovan_service import Service, free_port  # noqa: E402

SCRIPTED_MODEL = os.path.join(os.environ["KESTROVAN_TEST_MODEL_DIR"], "scripted.gguf")
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
PATIENCE = 120  # seconds; bounds the waits on a busy machine, asserts no speed


def readme_page():
    with open(README, encoding="utf-8") as readme:
        blocks = re.findall(r"```html\n(.*?)```", readme.read(), re.S)
    if not blocks:
        raise AssertionError("no html example in the README")
    return blocks[0]


class Browser:
    """Headless Chromium with a fresh profile, driven over the DevTools protocol."""

    def __init__(self):
        self._profile = tempfile.TemporaryDirectory(ignore_cleanup_errors=True)
        self._port = free_port()
        arguments = [shutil.which("chromium"), "--headless", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + self._profile.name,
                     "--remote-debugging-port=%d" % self._port, "about:blank"]
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")  # Chromium refuses to start as root without it
        # A session of its own, so that its helper processes end with it.
        self._process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)

    def page_address(self):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json" % self._port) as answer:
                    targets = json.load(answer)
                return next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
            except (OSError, StopIteration):
                time.sleep(0.1)
        raise RuntimeError("Chromium does not answer on its debugging port")

    def close(self):
        os.killpg(self._process.pid, signal.SIGKILL)
        self._process.wait()
        shutil.rmtree(self._profile.name, ignore_errors=True)


async def run_page(browser, url, script, finished):
    """Opens `url`, sets the prompt to "hi", runs `script` (which clicks) and
    returns the answer element's text once `finished(text)` holds, or as it
    is when the patience runs out."""
    async with websockets.connect(browser.page_address(), max_size=None) as devtools:
        next_id = 0

        async def call(method, **params):
            nonlocal next_id
            next_id += 1
            await devtools.send(json.dumps({"id": next_id, "method": method, "params": params}))
            while True:
                message = json.loads(await devtools.recv())
                if message.get("id") == next_id:
                    return message["result"]

        async def evaluate(expression):
            result = await call("Runtime.evaluate", expression=expression)
            return result["result"].get("value")

        await call("Page.navigate", url=url)
        deadline = time.monotonic() + PATIENCE
        while await evaluate("document.readyState") != "complete":
            if time.monotonic() > deadline:
                raise RuntimeError("the page does not load")
            await asyncio.sleep(0.05)
        await evaluate('document.getElementById("prompt").value = "hi"; ' + script)
        while True:
            text = await evaluate('document.getElementById("answer").textContent')
            if finished(text) or time.monotonic() > deadline:
                return text
            await asyncio.sleep(0.05)


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass


class ReadmeBrowserExample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("chromium"):
            raise AssertionError("needs Debian's chromium (scripts/install-deps.sh --tests)")
        cls.service = Service(arguments=["--model", SCRIPTED_MODEL])
        cls.pages = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.pages.name, "page.html"), "w", encoding="utf-8") as page:
            page.write(readme_page().replace("7777", str(cls.service.port)))
        handler = functools.partial(QuietFiles, directory=cls.pages.name)
        cls.web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.web.serve_forever, daemon=True).start()
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.web.shutdown()
        cls.web.server_close()
        cls.pages.cleanup()
        cls.service.__exit__(None, None, None)

    def test_the_page_answers_when_served_from_localhost(self):
        url = "http://localhost:%d/page.html" % self.web.server_address[1]
        for button in ("stream", "whole"):
            with self.subTest(button=button):
                text = asyncio.run(run_page(
                    self.browser, url, 'document.getElementById("%s").click()' % button,
                    lambda text: text == " Hello, world!"))
                self.assertEqual(text, " Hello, world!")

    def test_the_page_opened_as_a_file_is_refused(self):
        # A page opened from a file sends the origin "null", which is not
        # allowed by default: the WebSocket fails and nothing is answered.
        url = "file://" + os.path.join(self.pages.name, "page.html")
        refused = 'Refused request from origin "null"'
        before = self.service.output().count(refused)

        def refused_and_settled(_):
            if self.service.output().count(refused) <= before:
                return False
            time.sleep(0.5)  # time enough for a message that would still come
            return True

        text = asyncio.run(run_page(self.browser, url,
                                    'document.getElementById("stream").click()',
                                    refused_and_settled))
        self.assertGreater(self.service.output().count(refused), before)
        self.assertEqual(text, "")


if __name__ == "__main__":
    unittest.main()
