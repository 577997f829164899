"""The WebSocket upgrade and the HTTP boundary as independent clients see
them: Python's websockets library, the way an editor plug-in connects, and
curl."""

import asyncio
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import websockets  # noqa: E402  (Debian's python3-websockets)

from kestrovan_service import Service  # noqa: E402

VARY = "origin, access-control-request-method, access-control-request-headers"


def curl(*arguments):
    """Status line and headers (lower-cased names) and body of one curl call."""
    completed = subprocess.run(
        ["curl", "-s", "-i", "--max-time", "20", *arguments],
        check=True, capture_output=True)
    head, _, body = completed.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return int(lines[0].split()[1]), headers, body


class StreamUpgrade(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.service.port, path)

    def test_a_websocket_client_connects_without_subprotocol_or_compression(self):
        async def session():
            uri = "ws://127.0.0.1:%d/api/stream" % self.service.port
            async with websockets.connect(uri, subprotocols=["chat", "superchat"],
                                          compression="deflate") as ws:
                self.assertIsNone(ws.subprotocol)
                self.assertEqual(ws.extensions, [])
                headers = ws.response_headers
                self.assertEqual(headers["connection"].lower(), "upgrade")
                self.assertEqual(headers["upgrade"].lower(), "websocket")
                self.assertNotIn("sec-websocket-protocol", headers)
                self.assertNotIn("sec-websocket-extensions", headers)
                self.assertEqual(headers["access-control-allow-origin"], "*")
                self.assertEqual(headers["access-control-expose-headers"], "*")
                self.assertEqual(headers["vary"], VARY)
                # The WebSocket layer answers pings itself.
                pong = await ws.ping(b"are you there")
                await asyncio.wait_for(pong, 20)
                await ws.close()
            self.assertEqual(ws.close_code, 1000)

        asyncio.run(session())
        self.assertTrue(self.service.wait_for_output("[INFO] New client connected\n"))

    def test_curl_sees_the_upgrade_rejections(self):
        status, headers, body = curl(self.url("/api/stream"))
        self.assertEqual(status, 400)
        self.assertEqual(body, b"Connection header did not include 'upgrade'")
        self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
        self.assertEqual(headers["access-control-allow-origin"], ["*"])

        status, headers, body = curl("-I", self.url("/api/stream"))
        self.assertEqual(status, 405)
        self.assertEqual(headers["content-length"], ["28"])
        self.assertEqual(body, b"")

    def test_curl_sees_the_preflight_and_the_fallbacks(self):
        status, headers, body = curl("-X", "OPTIONS", self.url("/api/generate"))
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        for name, value in (("access-control-allow-origin", "*"),
                            ("access-control-allow-methods", "*"),
                            ("access-control-allow-headers", "*"),
                            ("vary", VARY), ("allow", "POST")):
            self.assertEqual(headers[name], [value], name)

        status, headers, body = curl(self.url("/nowhere"))
        self.assertEqual(status, 404)
        self.assertEqual(body, b"")
        self.assertNotIn("content-type", headers)

        status, headers, body = curl("-X", "POST", "-H", "Content-Type: text/plain",
                                     "--data", '{"prompt":"hi"}', self.url("/api/generate"))
        self.assertEqual(status, 415)
        self.assertEqual(body, b"Expected request with `Content-Type: application/json`")

    def test_none_of_these_answers_is_logged(self):
        curl(self.url("/nowhere"))
        curl("-X", "OPTIONS", self.url("/api/stream"))
        curl("-X", "POST", "-H", "Content-Type: application/json", "--data", "{",
             self.url("/api/generate"))
        status, _, _ = curl(self.url("/api/ping"))
        self.assertEqual(status, 200)
        lines = [line for line in self.service.output().splitlines()
                 if line.startswith("[INFO]")
                 and "Target Model Path" not in line
                 and "Production server listening" not in line
                 and "New client connected" not in line]
        self.assertEqual(lines, [])


class RefusedOrigin(unittest.TestCase):
    """A browser page of another site, and local pages, against a service of their own."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.service.port, path)

    def test_a_page_of_another_site_cannot_open_the_stream(self):
        uri = "ws://127.0.0.1:%d/api/stream" % self.service.port

        async def refused():
            with self.assertRaises(websockets.InvalidHandshake) as caught:
                async with websockets.connect(uri, origin="https://evil.example"):
                    pass
            error = caught.exception
            status = getattr(error, "status_code", None)
            if status is None:  # websockets 14 and later
                status = error.response.status_code
            self.assertEqual(status, 403)

        async def allowed():
            async with websockets.connect(uri, origin="http://localhost:5173") as ws:
                self.assertEqual(ws.response_headers["access-control-allow-origin"], "*")
                await ws.close()

        asyncio.run(refused())
        self.assertTrue(self.service.wait_for_output(
            '[INFO] Refused request from origin "https://evil.example": not an allowed origin\n'))
        asyncio.run(allowed())

    def test_curl_sees_the_refused_origin(self):
        for arguments in (["-X", "OPTIONS", "-H", "Access-Control-Request-Method: POST"],
                          ["-X", "POST", "-H", "Content-Type: application/json",
                           "--data", '{"prompt":"hi"}'],
                          []):
            status, headers, body = curl("-H", "Origin: https://evil.example", *arguments,
                                         self.url("/api/generate" if arguments else "/api/ping"))
            self.assertEqual(status, 403)
            self.assertEqual(
                body, b"Origin not allowed; to allow it, add it to KESTROVAN_ALLOWED_ORIGINS")
            self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
            self.assertNotIn("access-control-allow-origin", headers)

        status, headers, body = curl("-H", "Origin: http://127.0.0.1:3000", self.url("/api/ping"))
        self.assertEqual((status, body), (200, b"pong"))
        self.assertEqual(headers["access-control-allow-origin"], ["*"])


if __name__ == "__main__":
    unittest.main()
