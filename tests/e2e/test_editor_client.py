"""Both client endpoints as an editor plug-in uses them, with Python's
websockets library and curl against the real binary on the scripted test
model; and the README's examples, run as they are written there."""

import asyncio
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import websockets  # noqa: E402  (Debian's python3-websockets)

from kestrovan_service import Service  # noqa: E402

SCRIPTED_MODEL = os.path.join(os.environ["KESTROVAN_TEST_MODEL_DIR"], "scripted.gguf")
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
GREETING = [" Hello", ",", " world", "!"]
PATIENCE = 120  # seconds; bounds the waits on a busy machine, asserts no speed


def readme_block(language):
    """The first fenced block of `language` in the README that talks to the service."""
    with open(README, encoding="utf-8") as readme:
        text = readme.read()
    for block in re.findall(r"```" + language + r"\n(.*?)```", text, re.S):
        if "127.0.0.1:7777" in block:
            return block
    raise AssertionError("no %s example in the README" % language)


class EditorClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(arguments=["--model", SCRIPTED_MODEL])
        cls.uri = "ws://127.0.0.1:%d/api/stream" % cls.service.port

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    async def ask(self, ws, request):
        """The messages of one answer, up to the one with done true."""
        await ws.send(json.dumps(request))
        messages = []
        while True:
            message = json.loads(await asyncio.wait_for(ws.recv(), PATIENCE))
            messages.append(message)
            if message["done"]:
                return messages

    def test_a_plugin_streams_several_requests_over_one_connection(self):
        async def session():
            async with websockets.connect(self.uri) as ws:
                answer = await self.ask(ws, {"prompt": "hi", "session_id": "tab-1"})
                self.assertEqual(answer, [{"token": t, "done": False} for t in GREETING]
                                 + [{"token": "", "done": True}])
                answer = await self.ask(ws, {"prompt": "emoji", "session_id": "tab-1"})
                self.assertEqual(answer, [{"token": "\U0001F600", "done": False},
                                          {"token": "", "done": True}])
                # A message that is not a request gets no answer; the next
                # request is served as usual.
                await ws.send("{\"prompt\": 42}")
                answer = await self.ask(ws, {"prompt": "hi"})
                self.assertEqual("".join(m["token"] for m in answer), "".join(GREETING))

        asyncio.run(session())

    def test_two_editor_tabs_stream_at_the_same_time(self):
        async def tab(prompt, session_id):
            async with websockets.connect(self.uri) as ws:
                answer = await self.ask(ws, {"prompt": prompt, "session_id": session_id})
                return "".join(m["token"] for m in answer)

        async def both():
            return await asyncio.gather(tab("hi", "left"), tab("chat", "right"))

        self.assertEqual(asyncio.run(both()), [" Hello, world!", " Sure"])

    def test_a_plugin_that_closes_during_a_generation_stops_it(self):
        async def cancel():
            async with websockets.connect(self.uri, close_timeout=PATIENCE) as ws:
                await ws.send(json.dumps({"prompt": "loop", "session_id": "cancelled"}))
                for _ in range(5):
                    message = json.loads(await asyncio.wait_for(ws.recv(), PATIENCE))
                    self.assertEqual(message, {"token": " loop", "done": False})
            # Leaving the block sends a Close while the service is still
            # sending; the service answers it with a Close of its own.
            return ws.close_code

        before = self.service.output().count("Client disconnected during generation.")
        self.assertEqual(asyncio.run(cancel()), 1000)
        self.assertTrue(self.service.wait_for_output(
            "[INFO] Client disconnected during generation.\n", count=before + 1,
            timeout=PATIENCE))

        async def next_client():
            async with websockets.connect(self.uri) as ws:
                answer = await self.ask(ws, {"prompt": "hi"})
                return "".join(m["token"] for m in answer)

        self.assertEqual(asyncio.run(next_client()), " Hello, world!")

    def test_a_keepalive_client_gets_its_pongs_during_a_long_answer(self):
        async def session():
            async with websockets.connect(self.uri, ping_interval=None) as ws:
                await ws.send(json.dumps({"prompt": "loop", "session_id": "pinged"}))
                for _ in range(5):
                    message = json.loads(await asyncio.wait_for(ws.recv(), PATIENCE))
                    self.assertEqual(message, {"token": " loop", "done": False})
                pongs = [await ws.ping(str(i)) for i in range(3)]
                received = 0
                while not all(pong.done() for pong in pongs):
                    message = json.loads(await asyncio.wait_for(ws.recv(), PATIENCE))
                    self.assertFalse(message["done"], "the answer ended before the pongs")
                    received += 1
                return received

        # The answer has 8191 pieces; the library reads at most 32 messages
        # ahead of the caller, so pongs sent only after the answer would be
        # seen past its 8000th piece.
        self.assertLess(asyncio.run(session()), 8000)

    def test_the_readme_websocket_example_works_as_shown(self):
        program = readme_block("python").replace("7777", str(self.service.port))
        for prompt, printed in (("def reverse(s):", ""), ("hi", " Hello, world!")):
            completed = subprocess.run(
                [sys.executable, "-c", program.replace("def reverse(s):", prompt)],
                capture_output=True, timeout=PATIENCE, check=True)
            self.assertEqual(completed.stdout.decode("utf-8"), printed, prompt)

    def test_the_readme_curl_example_works_as_shown(self):
        lines = readme_block("sh").replace("7777", str(self.service.port)).splitlines()
        command = "\n".join(line for line in lines if not line.startswith("#"))
        completed = subprocess.run(["sh", "-c", command + " -w '\\n%{http_code}'"],
                                   capture_output=True, timeout=PATIENCE, check=True)
        body, status = completed.stdout.decode("utf-8").rsplit("\n", 1)
        self.assertEqual(status, "200")
        # The scripted model ends a ChatML turn at once: no text, still done.
        self.assertEqual(json.loads(body), {"token": "", "done": True})


if __name__ == "__main__":
    unittest.main()
