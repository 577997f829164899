"""The loaded part of the benchmark: one client's generation rate and time to the
first piece while other work holds processors (N busy processes, or a parallel
build of the project itself), for the service, llama-server at its defaults and,
when given, another build of the service, taking turns under each load.

Run by bench.py (--parts loaded); tools/bench/run.sh --parts loaded is the one
command that builds everything it needs.
"""

import asyncio
import os
import shutil
import signal
import subprocess
import sys
import time

import clients
import processes
from processes import Peer, Service

BUSY_COUNTS = (0, 2, 4, 8)
# What one busy process runs: a processor's worth of work that never sleeps.
BUSY_CODE = "while True: pass"
# How long a load runs before the first figure under it: a build needs a few
# seconds to get past configuring and start its compilers.
LOAD_SETTLE_S = {"busy": 2.0, "build": 20.0}


class Load:
    """Other work on the machine: `busy` processes that spin, or a parallel build
    of the repository in a build directory of its own (cleaned first, and built
    again from clean each time it ends, so that it compiles through the
    measurement). Started with start(), ended with stop();
    every process it starts is in a process group of its own and ended by it."""

    def __init__(self, kind, count=0, repo=None, build_dir=None, jobs=None):
        self.kind = kind
        self.count = count
        self.repo = repo
        self.build_dir = build_dir
        self.jobs = jobs or os.cpu_count()
        self.processes = []

    @property
    def name(self):
        return f"{self.count} busy" if self.kind == "busy" else f"build -j{self.jobs}"

    def start(self):
        if self.kind == "busy":
            for _ in range(self.count):
                self.processes.append(subprocess.Popen([sys.executable, "-c", BUSY_CODE],
                                                       start_new_session=True))
        else:
            if not os.path.exists(os.path.join(self.build_dir, "CMakeCache.txt")):
                subprocess.run(["cmake", "-S", self.repo, "-B", self.build_dir, "-DCMAKE_BUILD_TYPE=Release"],
                               check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", self.build_dir, "--target", "clean"], check=True,
                           stdout=subprocess.DEVNULL)
            # Built again from clean whenever it ends: a build of this size ends
            # within a minute or two, long before the servers' turns have.
            again = ('while :; do cmake --build "$0" "-j$1"; cmake --build "$0" --target clean; done')
            self.processes.append(subprocess.Popen(
                ["bash", "-c", again, self.build_dir, str(self.jobs)], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True))
        if self.count or self.kind == "build":
            time.sleep(LOAD_SETTLE_S[self.kind])

    def running(self):
        return all(p.poll() is None for p in self.processes)

    def stop(self):
        for p in self.processes:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        self.processes = []


class Side:
    """Each side counts its own prompts: its consecutive requests open with
    different words over more requests than the service keeps conversations,
    so that no figure reuses a kept prefix."""

    variant = 0

    def next_variant(self):
        self.variant += 2
        return self.variant


def capped(reply, deadline_ns):
    """Whether the figure ran out of time (a server starved by the load)."""
    return time.monotonic_ns() >= deadline_ns


async def service_reply(port, prompt, session, pieces, cap_s):
    """One request on the service's WebSocket, read for `pieces` pieces, until
    done, or for `cap_s` seconds, whichever comes first; the connection is then
    dropped, which ends the generation."""
    import json
    socket = await clients.ServiceSocket(port).__aenter__()
    reply = clients.Reply()
    try:
        reply.sent_ns = time.monotonic_ns()
        deadline = reply.sent_ns + int(cap_s * 1e9)
        await socket.ws.send(json.dumps({"prompt": prompt, "session_id": session}))
        while len(reply.pieces) < pieces:
            left = (deadline - time.monotonic_ns()) / 1e9
            if left <= 0:
                break
            try:
                raw = await asyncio.wait_for(socket.ws.recv(), left)
            except asyncio.TimeoutError:
                break
            record = json.loads(raw)
            if record.get("done"):
                break
            if record.get("token"):
                reply.pieces.append(record["token"])
                reply.piece_ns.append(time.monotonic_ns())
        reply.done_ns = time.monotonic_ns()
        reply.capped = capped(reply, deadline)
    finally:
        socket.ws.transport.abort()
    return reply


async def peer_reply(port, prompt, pieces, cap_s):
    """The same for llama-server's streamed /completion."""
    import json
    payload = {"prompt": prompt, "n_predict": pieces, "stream": True, "cache_prompt": False,
               "temperature": 0.0, "top_k": 1, "samplers": ["top_k"]}
    reply = clients.Reply()
    reader, writer = await asyncio.open_connection(clients.HOST, port)
    reply.sent_ns = time.monotonic_ns()
    deadline = reply.sent_ns + int(cap_s * 1e9)

    async def read():
        writer.write(clients._request_bytes("POST", "/completion", port, json.dumps(payload).encode()))
        await writer.drain()
        status, headers = await clients._read_head(reader)
        if status != 200:
            raise RuntimeError(f"peer answered {status}")
        pending = b""
        async for chunk in clients._body_chunks(reader, headers):
            now = time.monotonic_ns()
            pending += chunk
            while b"\n\n" in pending:
                event, pending = pending.split(b"\n\n", 1)
                for line in event.split(b"\n"):
                    if line.startswith(b"data: "):
                        message = json.loads(line[6:])
                        if message.get("content"):
                            reply.pieces.append(message["content"])
                            reply.piece_ns.append(now)
                        if message.get("stop"):
                            return

    try:
        await asyncio.wait_for(read(), cap_s)
    except asyncio.TimeoutError:
        pass
    finally:
        writer.close()
    reply.done_ns = time.monotonic_ns()
    reply.capped = capped(reply, deadline)
    return reply


def figures_of(gen, answer, greeting, name, plan):
    """The generation rate (None with fewer than 3 pieces) and the time to the
    first piece (the cap, flagged, when none came in time)."""
    if not answer.capped and answer.text != greeting:
        raise RuntimeError(f"{name} answered {answer.text!r} to a {plan.loaded_history}-token history")
    return {"gen_rate": gen.rate() if len(gen.pieces) >= 3 else None, "gen_pieces": len(gen.pieces),
            "gen_capped": gen.capped and len(gen.pieces) < plan.loaded_tokens,
            "ttfp_ms": answer.ttfp_ms if answer.piece_ns else plan.loaded_cap_s * 1000,
            "ttfp_capped": not answer.piece_ns}


class ServiceSide(Side):
    def __init__(self, service, run, name):
        self.service = service
        self.run = run
        self.name = name

    def pid(self):
        return self.service.process.pid

    async def figures(self, plan, history_prompt, loop_prompt, greeting):
        variant = self.next_variant()
        port = self.service.port
        gen = await service_reply(port, loop_prompt(plan.loaded_prompt, variant), self.run.new_session(),
                                  plan.loaded_tokens, plan.loaded_cap_s)
        bench_settle()
        answer = await service_reply(port, history_prompt(plan.loaded_history, variant + 1),
                                     self.run.new_session(), 8, plan.loaded_cap_s)
        return figures_of(gen, answer, greeting, self.name, plan)


class PeerSide(Side):
    def __init__(self, peer):
        self.peer = peer
        self.name = "peer"

    def pid(self):
        return self.peer.process.pid

    async def figures(self, plan, history_prompt, loop_prompt, greeting):
        variant = self.next_variant()
        gen = await peer_reply(self.peer.port, loop_prompt(plan.loaded_prompt, variant), plan.loaded_tokens,
                               plan.loaded_cap_s)
        bench_settle()
        answer = await peer_reply(self.peer.port, history_prompt(plan.loaded_history, variant + 1), 8,
                                  plan.loaded_cap_s)
        return figures_of(gen, answer, greeting, self.name, plan)


def bench_settle():
    time.sleep(0.5)


def thread_changes(service):
    """The service's lines on standard error that say it changed its thread count."""
    try:
        with open(service.stderr_path, errors="replace") as f:
            return [line.strip() for line in f if "decoding with" in line]
    except OSError:
        return []


def run_loaded(args, plan, workdir, bench):
    """`bench` is the bench module (prompts, ServiceRun, settle, log)."""
    loads = [Load("busy", n) for n in plan.loaded_busy]
    if plan.loaded_build:
        loads.append(Load("build", repo=args.repo, build_dir=os.path.join(args.load_build_dir)))
    builds = {"service": args.service}
    if args.loaded_baseline:
        builds["landed"] = args.loaded_baseline
    result = {"loads": [load.name for load in loads], "plan": {
        "prompt_tokens": plan.loaded_prompt, "pieces": plan.loaded_tokens,
        "history_tokens": plan.loaded_history, "repeats": plan.loaded_repeats, "cap_s": plan.loaded_cap_s},
        "builds": builds, "runs": []}
    sides, servers = [], []
    try:
        for name, binary in builds.items():
            os.makedirs(os.path.join(workdir, f"loaded-{name}"), exist_ok=True)
            service = Service(binary, args.model, os.path.join(workdir, f"loaded-{name}"), name=f"loaded-{name}")
            service.stderr_path = os.path.join(workdir, f"loaded-{name}", f"loaded-{name}-stderr.log")
            servers.append(service)
            run = bench.ServiceRun(service, plan)
            asyncio.run(run.ask_once("hi"))
            sides.append(ServiceSide(service, run, name))
        peer = Peer(args.peer, args.model, workdir, name="peer-defaults-loaded")
        servers.append(peer)
        result["peer_command"] = " ".join(peer.command)
        result["peer_settings"] = peer.settings
        sides.append(PeerSide(peer))
        asyncio.run(clients.peer_completion(peer.port, "hi", 8, False))
        for load in loads:
            load.start()
            try:
                for repeat in range(plan.loaded_repeats):
                    # Each round starts with another side, so that no side is
                    # always the first after a load began.
                    order = sides[repeat % len(sides):] + sides[:repeat % len(sides)]
                    for side in order:
                        before = os.getloadavg()
                        figures = asyncio.run(side.figures(plan, bench.history_prompt,
                                                           bench.loop_prompt, bench.GREETING))
                        # A request cut at the cap may still be decoding (the peer
                        # notices a closed connection only when it sends a piece):
                        # the next side starts once this one's processor time has
                        # stopped growing, or after the cap.
                        busy_ms, _ = processes.wait_until_cpu_quiet(side.pid(), time.monotonic_ns(),
                                                                    quiet_s=0.5, timeout_s=plan.loaded_cap_s)
                        figures.update({"load": load.name, "side": side.name, "repeat": repeat,
                                        "load_average": before, "load_running": load.running(),
                                        "busy_after_ms": busy_ms})
                        result["runs"].append(figures)
                        gen = figures["gen_rate"]
                        bench.log(f"{load.name}: {side.name} "
                                  f"{'–' if gen is None else f'{gen:.1f}'} tokens/s"
                                  f"{' (cut at the cap)' if figures['gen_capped'] else ''}, first piece at "
                                  f"{plan.loaded_history}: {'>' if figures['ttfp_capped'] else ''}"
                                  f"{figures['ttfp_ms']:.0f} ms (load average {before[0]:.1f})")
                        bench.settle()
            finally:
                load.stop()
            time.sleep(2)
        result["thread_changes"] = {side.name: thread_changes(side.service) for side in sides
                                    if isinstance(side, ServiceSide)}
    finally:
        for server in servers:
            server.stop()
        if plan.loaded_build and args.load_build_dir and os.path.isdir(args.load_build_dir):
            shutil.rmtree(args.load_build_dir, ignore_errors=True)
    return result
