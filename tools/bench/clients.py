"""The benchmark's clients: one timing discipline for the service and the peer.

Every request records `time.monotonic_ns()` just before its first byte is sent
and at the arrival of each piece of text, so time to first piece, generation
rate and delivery latency are measured the same way on both sides. The clock
is CLOCK_MONOTONIC, shared by every process on the machine, so it can be
compared with the stamps that stdout_stamper.py puts on the service's output.
"""

import asyncio
import json
import time

import websockets

HOST = "127.0.0.1"


class Reply:
    """What one request produced, with the times its pieces arrived."""

    def __init__(self):
        self.sent_ns = 0
        self.piece_ns = []   # arrival time of each non-empty piece
        self.pieces = []
        self.done_ns = 0
        self.final = None    # the last message (peer: its timings; service: the done record)

    @property
    def ttfp_ms(self):
        return (self.piece_ns[0] - self.sent_ns) / 1e6 if self.piece_ns else None

    @property
    def total_ms(self):
        return (self.done_ns - self.sent_ns) / 1e6

    def rate(self, skip=1):
        """Pieces per second after the first `skip` pieces, measured at the client."""
        times = self.piece_ns[skip - 1:] if skip else self.piece_ns
        if len(times) < 2:
            return None
        return (len(times) - 1) / ((times[-1] - times[0]) / 1e9)

    @property
    def text(self):
        return "".join(self.pieces)


async def _read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return status, headers


async def _body_chunks(reader, headers):
    """Yields the body's bytes as they arrive, whatever the framing."""
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size_line = await reader.readuntil(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                return
            data = await reader.readexactly(size)
            await reader.readexactly(2)
            yield data
    elif "content-length" in headers:
        remaining = int(headers["content-length"])
        while remaining > 0:
            data = await reader.read(min(remaining, 65536))
            if not data:
                return
            remaining -= len(data)
            yield data
    else:
        while True:
            data = await reader.read(65536)
            if not data:
                return
            yield data


def _request_bytes(method, path, port, body):
    head = (f"{method} {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n")
    return head.encode() + body


async def http_json(port, method, path, payload=None, timeout=600):
    """A plain request; returns (status, parsed JSON or text, Reply with times)."""
    body = json.dumps(payload).encode() if payload is not None else b""
    reply = Reply()
    reader, writer = await asyncio.open_connection(HOST, port)
    try:
        reply.sent_ns = time.monotonic_ns()
        writer.write(_request_bytes(method, path, port, body))
        await writer.drain()
        status, headers = await asyncio.wait_for(_read_head(reader), timeout)
        data = b""
        async for chunk in _body_chunks(reader, headers):
            data += chunk
        reply.done_ns = time.monotonic_ns()
    finally:
        writer.close()
    try:
        parsed = json.loads(data)
    except ValueError:
        parsed = data.decode(errors="replace")
    return status, parsed, reply


async def peer_completion(port, prompt, n_predict, cache_prompt, stream=True, timeout=600):
    """llama-server's /completion, greedy, streamed as server-sent events."""
    payload = {
        "prompt": prompt, "n_predict": n_predict, "stream": stream,
        "cache_prompt": cache_prompt, "temperature": 0.0, "top_k": 1,
        "samplers": ["top_k"],
    }
    if not stream:
        status, parsed, reply = await http_json(port, "POST", "/completion", payload, timeout)
        if status != 200:
            raise RuntimeError(f"peer answered {status}: {parsed}")
        reply.pieces = [parsed.get("content", "")]
        reply.piece_ns = [reply.done_ns]
        reply.final = parsed
        return reply

    body = json.dumps(payload).encode()
    reply = Reply()
    reader, writer = await asyncio.open_connection(HOST, port)
    try:
        reply.sent_ns = time.monotonic_ns()
        writer.write(_request_bytes("POST", "/completion", port, body))
        await writer.drain()
        status, headers = await asyncio.wait_for(_read_head(reader), timeout)
        if status != 200:
            raise RuntimeError(f"peer answered {status}")
        pending = b""
        async for chunk in _body_chunks(reader, headers):
            now = time.monotonic_ns()
            pending += chunk
            while b"\n\n" in pending:
                event, pending = pending.split(b"\n\n", 1)
                for line in event.split(b"\n"):
                    if not line.startswith(b"data: "):
                        continue
                    message = json.loads(line[6:])
                    piece = message.get("content", "")
                    if piece:
                        reply.pieces.append(piece)
                        reply.piece_ns.append(now)
                    if message.get("stop"):
                        reply.final = message
            if reply.final is not None:
                break
        reply.done_ns = time.monotonic_ns()
    finally:
        writer.close()
    return reply


async def peer_tokenize(port, text):
    status, parsed, _ = await http_json(port, "POST", "/tokenize", {"content": text})
    if status != 200:
        raise RuntimeError(f"peer /tokenize answered {status}")
    return parsed["tokens"]


class ServiceSocket:
    """One WebSocket connection to the service's /api/stream."""

    def __init__(self, port):
        self.port = port
        self.ws = None

    async def __aenter__(self):
        self.ws = await websockets.connect(f"ws://{HOST}:{self.port}/api/stream",
                                           compression=None, max_size=None,
                                           ping_interval=None, open_timeout=30)
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def ask(self, prompt, session_id, max_pieces=None, timeout=600):
        """Sends one request; reads pieces until done, or until max_pieces and returns
        without waiting for the rest (the caller then closes the connection)."""
        reply = Reply()
        message = json.dumps({"prompt": prompt, "session_id": session_id})
        reply.sent_ns = time.monotonic_ns()
        await self.ws.send(message)
        deadline = time.monotonic() + timeout
        while True:
            raw = await asyncio.wait_for(self.ws.recv(), max(0.1, deadline - time.monotonic()))
            now = time.monotonic_ns()
            record = json.loads(raw)
            if record.get("done"):
                reply.final = record
                reply.done_ns = now
                return reply
            if record.get("token"):
                reply.pieces.append(record["token"])
                reply.piece_ns.append(now)
                if max_pieces is not None and len(reply.pieces) >= max_pieces:
                    reply.done_ns = now
                    return reply


async def service_generate(port, prompt, session_id, timeout=600):
    """The service's POST /api/generate: one answer with the whole text."""
    status, parsed, reply = await http_json(port, "POST", "/api/generate",
                                            {"prompt": prompt, "session_id": session_id}, timeout)
    if status != 200:
        raise RuntimeError(f"service /api/generate answered {status}: {parsed}")
    reply.final = parsed
    reply.pieces = [parsed.get("token", "")]
    reply.piece_ns = [reply.done_ns]
    return reply


async def stream_connect(port, **options):
    """A WebSocket connection to /api/stream with the library's defaults (a Ping
    every 20 s, 20 s for its Pong, 10 s for the answer to a Close) unless given."""
    return await websockets.connect(f"ws://{HOST}:{port}/api/stream", **options)


async def generate_start(port, prompt, session_id):
    """Sends a POST /api/generate and returns the connection's (reader, writer)
    without waiting for the answer, for a client that leaves before it."""
    body = json.dumps({"prompt": prompt, "session_id": session_id}).encode()
    reader, writer = await asyncio.open_connection(HOST, port)
    head = (f"POST /api/generate HTTP/1.1\r\nHost: {HOST}:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
    writer.write(head.encode() + body)
    await writer.drain()
    return reader, writer
