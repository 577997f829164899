"""Measures the service, its limit (raw_loop) and its peer (llama-server) on one
machine in one run and writes results.json into the output directory; report.py
turns that into the Markdown table and the plot. tools/bench/run.sh is the one
command that builds everything and calls this.

usage: bench.py --model FILE --raw-loop BIN --peer BIN [--service BIN] --out DIR
                [--quick] [--parts raw,peer,service,hearing,clients,baseline,loaded] [--cpus LIST]
                [--service-baseline BIN] [--hearing-baseline BIN]
                [--keepalive-cpus LIST] [--keepalive-seconds S]

The peer is llama-server at its own defaults (threads, context, slots, flash
attention), given only the model and a port; greedy sampling is asked for in
each request. The clients part first lets one client take turns between the
service and that peer (generation after 16, 512 and 2048-token prompts, time to
the first piece of a 2048-token history), then runs 1 … 64 clients at once
against the service, the peer at its defaults and a peer started with `-np N`
and N × 8192 positions for N clients; the baseline part compares one client's
figures with another build of the service (--service-baseline).

The hearing part measures how the service hears a client while it answers it
(leaving in every way during the history decode and the generation, a Close,
piece delivery, a keep-alive client reading a long answer), for --service and,
when given, for --hearing-baseline (another build, for a before/after).

--cpus runs every measured process under `taskset -c LIST`: the service then
sees that many processors and chooses its threads from them, and the raw loop
and the peer are given the same counts.
"""

import argparse
import asyncio
import datetime
import json
import os
import platform
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import websockets  # noqa: E402

import clients  # noqa: E402
import loaded  # noqa: E402
import processes  # noqa: E402
from processes import Peer, Service  # noqa: E402

# The scripted model's script (tools/test_model/scripted_model.h): a prompt ending
# in " hi" answers " Hello" "," " world" "!" and ends; " loop" repeats forever;
# any other token is followed by end-of-text. " the" is the filler, one token.
FILLER = " the"
FILLER_ID = 279
GREETING_IDS = [21927, 11, 1879, 0]
GREETING = " Hello, world!"
LOOP_PROMPT = " loop"
# The growing conversation opens its turns with words of its own, so that its
# first turn shares nothing with the contexts the single-client figures left.
GROWTH_OPENERS = [" in", " is", " it", " that"]
# The first word of a history, taken in turn: the service keeps the
# conversations of its last requests in its slots (16 here) and reuses the
# whole 512-token blocks a new history shares with the one it takes over, so
# consecutive requests must differ from their first token on, over more
# requests than there are slots, for every figure to be a whole decode. Each
# is one token.
OPENERS = [" a", " of", " and", " to", " for", " on", " with", " as", " was", " be", " by", " at",
           " this", " from", " or", " an", " are", " not", " but", " have", " you", " we", " can",
           " all", " will", " one", " if", " they", " more", " when", " which", " their", " has",
           " there", " so", " do"]

# The service's history rules.
CUT_ABOVE = 6144
KEEP = 4096


def history_prompt(tokens, variant=0, openers=OPENERS):
    """A prompt of exactly `tokens` tokens whose answer is the greeting, opened
    by the `variant`th opener."""
    if tokens == 1:
        return "hi"
    return openers[variant % len(openers)] + FILLER * (tokens - 2) + " hi"


def loop_prompt(tokens, variant=0, openers=OPENERS):
    """A prompt of exactly `tokens` tokens whose answer is " loop" forever, for
    the generation rate after a prompt of that length."""
    if tokens == 1:
        return LOOP_PROMPT
    return openers[variant % len(openers)] + FILLER * (tokens - 2) + LOOP_PROMPT


def processors():
    if processes.CPU_LIST:
        return len(processes.cpu_list_members(processes.CPU_LIST))
    return len(os.sched_getaffinity(0))


def service_threads():
    return max(1, processors() - 1)


def machine_info():
    info = {"date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "kernel": platform.release(), "processors": processors()}
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        for line in lscpu.splitlines():
            key, _, value = line.partition(":")
            if key.strip() in ("Model name", "CPU(s)", "Thread(s) per core", "Core(s) per socket",
                               "Socket(s)", "L3 cache", "Flags"):
                info[key.strip()] = value.strip() if key.strip() != "Flags" else (
                    "avx512f" in value and "avx512" or "avx2" in value and "avx2" or "other")
    except (OSError, subprocess.CalledProcessError):
        pass
    with open("/proc/meminfo") as meminfo:
        info["memory_bytes"] = int(meminfo.readline().split()[1]) * 1024
    info["clock_ticks_per_s"] = processes.CLOCK_TICKS
    info["load_average_at_start"] = os.getloadavg()
    return info


def log(message):
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", flush=True)


def settle(seconds=0.5):
    """A short pause between measurements so that thread pools go back to sleep."""
    time.sleep(seconds)


# Bytes of f16 KV per position of the benchmark model's shape (24 layers, 2 KV
# heads of 64 values, keys and values): 96 MiB for a slot of 8192 positions.
BENCH_KV_BYTES_PER_POSITION = 24 * 2 * (64 + 64) * 2
SLOT_POSITIONS = 8192
MAX_SLOTS = 16


def service_slots():
    """The slots the service lays out for the benchmark model, by its own rule:
    as many slots' KV caches as an eighth of the physical memory (the same
    sysconf figures the service reads) holds, at least 1, at most 16."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    per_slot = BENCH_KV_BYTES_PER_POSITION * SLOT_POSITIONS
    return max(1, min(MAX_SLOTS, memory // 8 // per_slot))


def override_plan(plan, args, numbers=(), lists=()):
    """Sets each field of `plan` that the command line gives under the same
    name: `numbers` as given, `lists` from comma-separated integers."""
    for name in numbers:
        if getattr(args, name):
            setattr(plan, name, getattr(args, name))
    for name in lists:
        if getattr(args, name):
            setattr(plan, name, [int(x) for x in getattr(args, name).split(",")])


class Plan:
    def __init__(self, quick):
        self.quick = quick
        self.sizes = [512, 2048] if quick else [512, 2048, 6000]
        # Prompt lengths after which the generation rate is measured.
        self.gen_sizes = [16, 512, 2048]
        # The history of the time to first piece taken in turns with the peer,
        # and of the longer job the CPU is watched after.
        self.first_piece_size = 2048
        self.repeats = 2 if quick else 5
        self.gen_tokens = 64 if quick else 256
        self.levels = [1, 2, 4]
        self.concurrent_tokens = 32 if quick else 128
        # The many-clients phase: clients at once, pieces each, repeats.
        self.client_levels = [1, 4, 16] if quick else [1, 2, 4, 8, 16, 64]
        self.client_tokens = 32 if quick else 128
        self.client_repeats = 1 if quick else 3
        self.newcomer_repeats = 3 if quick else 10
        self.growth_turn_tokens = 1500 if quick else 512
        # Enough turns to pass the cut and show the curve after it.
        self.growth_turns = 6 if quick else 15
        # The loaded part: busy processes beside one client, a build of the
        # project as a real load, and each figure's prompts and repeats.
        self.loaded_busy = [0, 4] if quick else [0, 2, 4, 8]
        self.loaded_build = not quick
        self.loaded_prompt = 16
        self.loaded_tokens = 32
        self.loaded_history = 512
        self.loaded_repeats = 2 if quick else 3
        # A figure ends after this long even if its pieces have not all come:
        # a server whose threads the load starves may take minutes per piece.
        self.loaded_cap_s = 60


# ---------------------------------------------------------------------------
# The limit


# The raw loop generates after one prompt length only: the shortest of the
# generation figures.
RAW_GEN_PROMPT = 16


def run_raw(args, plan):
    command = processes.pinned([args.raw_loop, "--model", args.model, "--sizes", ",".join(str(s) for s in [1] + plan.sizes),
               "--repeats", str(plan.repeats), "--gen-tokens", str(plan.gen_tokens),
               "--gen-prompt", loop_prompt(RAW_GEN_PROMPT), "--history-word", FILLER,
               "--bandwidth-mib", "1024"])
    log("raw loop: " + " ".join(command))
    done = subprocess.run(command, capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        raise RuntimeError(f"raw_loop failed: {done.stderr}")
    return json.loads(done.stdout)


def run_reuse_check(args, plan):
    """The bench model's layers are zero, so its logits cannot show whether a
    cleared context forgets the last request; this pass repeats the fresh against
    reused comparison on the same shape with random layer weights."""
    command = processes.pinned([args.raw_loop, "--model", os.path.abspath(args.random_model),
                                "--sizes", ",".join(str(s) for s in [1] + plan.sizes), "--repeats", "1",
                                "--gen-tokens", "1", "--history-word", FILLER, "--bandwidth-mib", "0"])
    log("raw loop, reuse check: " + " ".join(command))
    done = subprocess.run(command, capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        raise RuntimeError(f"raw_loop failed: {done.stderr}")
    return json.loads(done.stdout)


# ---------------------------------------------------------------------------
# The peer


async def peer_single(peer, plan):
    result = {"ttfp": {}, "gen": {}, "greeting_total_ms": [], "whole_ms": {}}
    # The prompts must be as long as intended in the shared tokenizer.
    if await clients.peer_tokenize(peer.port, FILLER) != [FILLER_ID]:
        raise RuntimeError(f"{FILLER!r} is not the one token {FILLER_ID}")
    for size in [1] + plan.sizes:
        for variant in range(len(OPENERS)):
            tokens = await clients.peer_tokenize(peer.port, history_prompt(size, variant))
            if len(tokens) != size:
                raise RuntimeError(f"history prompt of {size} tokens tokenises to {len(tokens)}")
    for size in plan.gen_sizes:
        for variant in range(len(OPENERS)):
            tokens = await clients.peer_tokenize(peer.port, loop_prompt(size, variant))
            if len(tokens) != size:
                raise RuntimeError(f"loop prompt of {size} tokens tokenises to {len(tokens)}")
    await clients.peer_completion(peer.port, "hi", 8, False)  # warm-up
    variant = 0
    for repeat in range(plan.repeats):
        for size in [1] + plan.sizes:
            variant += 1
            reply = await clients.peer_completion(peer.port, history_prompt(size, variant), 8, False)
            if reply.text != GREETING:
                raise RuntimeError(f"peer answered {reply.text!r} to a {size}-token history")
            timings = reply.final.get("timings", {})
            result["ttfp"].setdefault(str(size), []).append(
                {"ttfp_ms": reply.ttfp_ms, "prompt_n": timings.get("prompt_n"), "cache_n": timings.get("cache_n")})
            settle(0.2)
            variant += 1
            whole = await clients.peer_completion(peer.port, history_prompt(size, variant), 8, False,
                                                  stream=False)
            result["whole_ms"].setdefault(str(size), []).append(whole.total_ms)
            settle(0.2)
        for size in plan.gen_sizes:
            variant += 1
            reply = await clients.peer_completion(peer.port, loop_prompt(size, variant), plan.gen_tokens, False)
            result["gen"].setdefault(str(size), []).append(
                {"rate": reply.rate(), "pieces": len(reply.pieces),
                 "server_rate": reply.final.get("timings", {}).get("predicted_per_second")})
            settle()
    return result


def growth_prompt(plan, turn):
    """Each turn opens with another word, so that the conversation does not
    repeat itself with a period that a cut could fall in step with."""
    return history_prompt(plan.growth_turn_tokens, turn, GROWTH_OPENERS)


async def peer_growth(peer, plan, cache_prompt):
    """The service's conversation replayed as token lists: the same history, the
    same cut, sent whole each turn."""
    history, turns = [], []
    for turn in range(plan.growth_turns):
        prompt = await clients.peer_tokenize(peer.port, growth_prompt(plan, turn))
        if len(prompt) != plan.growth_turn_tokens:
            raise RuntimeError(f"growth prompt of {plan.growth_turn_tokens} tokens tokenises to {len(prompt)}")
        history += prompt
        if len(history) > CUT_ABOVE:
            history = history[-KEEP:]
        reply = await clients.peer_completion(peer.port, history, 8, cache_prompt)
        if reply.text != GREETING:
            raise RuntimeError(f"peer answered {reply.text!r} in growth turn {turn}")
        timings = reply.final.get("timings", {})
        turns.append({"turn": turn, "history": len(history), "ttfp_ms": reply.ttfp_ms,
                      "prompt_n": timings.get("prompt_n"), "cache_n": timings.get("cache_n")})
        history += GREETING_IDS
        settle(0.2)
    return turns


async def concurrent(level, start_one):
    """`level` clients at once; each returns a Reply."""
    replies = await asyncio.gather(*(start_one(i) for i in range(level)))
    rates = [r.rate() for r in replies]
    first = min(r.sent_ns for r in replies)
    last = max(r.piece_ns[-1] for r in replies)
    pieces = sum(len(r.pieces) for r in replies)
    return {"clients": level, "ttfp_ms": [r.ttfp_ms for r in replies], "rates": rates,
            "total_rate": sum(x for x in rates if x), "wall_rate": pieces / ((last - first) / 1e9)}


async def peer_concurrency(peer, plan):
    levels = []
    for level in plan.levels:
        runs = []
        for repeat in range(max(1, plan.repeats // 2)):
            peer.memory.reset()
            run = await concurrent(level, lambda i: clients.peer_completion(
                peer.port, LOOP_PROMPT, plan.concurrent_tokens, False))
            run["peak_rss"] = peer.memory.peak()
            runs.append(run)
            settle()
        levels.append({"clients": level, "runs": runs})
    return levels


def run_peer(args, plan, workdir):
    """The peer at its own defaults (at this version 4 slots sharing one KV
    pool of the model's training context, flash attention on where the
    backend supports it, as many threads as cores)."""
    result = {}
    peer = Peer(args.peer, args.model, workdir, name="peer-defaults")
    try:
        result["command"] = " ".join(peer.command)
        result["settings"] = peer.settings
        log(f"peer: single client (settings: {peer.settings})")
        result.update(asyncio.run(peer_single(peer, plan)))
        result["peak_rss_single"] = peer.memory.high_water()
        log("peer: concurrency")
        result["concurrency"] = asyncio.run(peer_concurrency(peer, plan))
        log("peer: growth, prompt cache off")
        result["growth_cache_off"] = asyncio.run(peer_growth(peer, plan, False))
    finally:
        peer.stop()
    # A new process: the peer keeps the states of earlier prompts in memory and
    # would find this conversation's cut histories among those of the run above.
    peer = Peer(args.peer, args.model, workdir, name="peer-defaults-growth")
    try:
        log("peer: growth, prompt cache on")
        asyncio.run(clients.peer_completion(peer.port, "hi", 8, False))
        result["growth_cache_on"] = asyncio.run(peer_growth(peer, plan, True))
    finally:
        peer.stop()
    return result


# ---------------------------------------------------------------------------
# The service

class ServiceRun:
    def __init__(self, service, plan):
        self.service = service
        self.plan = plan
        self.sessions = 0
        self.variant = 0

    def next_variant(self):
        self.variant += 1
        return self.variant

    def new_session(self):
        self.sessions += 1
        return f"bench-{os.getpid()}-{self.sessions}"

    async def ask_once(self, prompt):
        async with clients.ServiceSocket(self.service.port) as socket:
            return await socket.ask(prompt, self.new_session())

    async def cpu_after_job(self, prompt):
        """One request answered to its end; the service's CPU seconds in the
        windows after its last record arrived, the connection kept open
        meanwhile as a client between two requests keeps it."""
        async with clients.ServiceSocket(self.service.port) as socket:
            reply = await socket.ask(prompt, self.new_session())
            if reply.text != GREETING:
                raise RuntimeError(f"service answered {reply.text!r}")
            return await asyncio.to_thread(processes.cpu_after, self.service.process.pid, reply.done_ns)

    async def loop_run(self, pieces, prompt=LOOP_PROMPT):
        """A " loop" generation read for `pieces` pieces; the connection is then
        closed, which ends the generation. Returns the reply and the stamps."""
        since = self.service.output.mark()
        async with clients.ServiceSocket(self.service.port) as socket:
            reply = await socket.ask(prompt, self.new_session(), max_pieces=pieces)
        self.service.output.wait_for("Inference complete.", since, 300)
        return reply, self.delivery_latencies(reply, since)

    def delivery_latencies(self, reply, since):
        """Client arrival minus the moment the piece was readable on the service's
        standard output, for each piece; None when the output cannot be matched."""
        out = self.service.output
        marker = b"Starting token generation...\n"
        at = out.data.find(marker, since)
        if at < 0:
            return None
        pos = at + len(marker)
        latencies = []
        for piece, arrived in zip(reply.pieces, reply.piece_ns):
            encoded = piece.encode()
            if bytes(out.data[pos:pos + len(encoded)]) != encoded:
                return None
            pos += len(encoded)
            stamp = out.time_of_offset(pos)
            if stamp is None:
                return None
            latencies.append((arrived - stamp) / 1e6)
        return latencies

    async def single(self):
        plan = self.plan
        result = {"ttfp": {}, "gen": {}, "latency_ms": [], "generate_ms": {}, "cpu_after_job": []}
        # The first request loads the model; it and the next one create the two
        # contexts the service keeps, which every later request takes over.
        start = time.monotonic()
        warm = await self.ask_once("hi")
        result["first_request_ms"] = (time.monotonic() - start) * 1000
        if warm.text != GREETING:
            raise RuntimeError(f"service answered {warm.text!r} to 'hi'")
        await self.ask_once("hi")
        for repeat in range(plan.repeats):
            for size in [1] + plan.sizes:
                since = self.service.output.mark()
                reply = await self.ask_once(history_prompt(size, self.next_variant()))
                if reply.text != GREETING:
                    raise RuntimeError(f"service answered {reply.text!r} to a {size}-token history")
                self.service.output.wait_for(f"Decoding history ({size} tokens)...", since, 10)
                result["ttfp"].setdefault(str(size), []).append({"ttfp_ms": reply.ttfp_ms, "total_ms": reply.total_ms})
                settle(0.2)
                whole = await clients.service_generate(self.service.port, history_prompt(size, self.next_variant()),
                                                       self.new_session())
                if whole.final.get("token") != GREETING:
                    raise RuntimeError(f"generate answered {whole.final!r}")
                result["generate_ms"].setdefault(str(size), []).append(whole.total_ms)
                settle(0.2)
            for size in plan.gen_sizes:
                reply, latencies = await self.loop_run(plan.gen_tokens, loop_prompt(size, self.next_variant()))
                result["gen"].setdefault(str(size), []).append({"rate": reply.rate(), "pieces": len(reply.pieces)})
                if latencies:
                    result["latency_ms"] += latencies
                settle()
            # The CPU after a job that ends by itself, from the moment its last
            # record arrives: a short prompt and a long one.
            for size in (1, plan.first_piece_size):
                figures = await self.cpu_after_job(history_prompt(size, self.next_variant()))
                figures["prompt_tokens"] = size
                result["cpu_after_job"].append(figures)
                settle(0.2)
        return result

    async def concurrency(self):
        plan = self.plan
        levels = []
        for level in plan.levels:
            runs = []
            for repeat in range(max(1, plan.repeats // 2)):
                self.service.memory.reset()
                since = self.service.output.mark()

                async def one(i):
                    async with clients.ServiceSocket(self.service.port) as socket:
                        return await socket.ask(LOOP_PROMPT, self.new_session(), max_pieces=plan.concurrent_tokens)

                run = await concurrent(level, one)
                self.service.output.wait_for("Inference complete.", since, 300, count=level)
                run["peak_rss"] = self.service.memory.peak()
                runs.append(run)
                settle()
            levels.append({"clients": level, "runs": runs})
        return levels

    async def growth(self):
        plan = self.plan
        turns = []
        session = self.new_session()
        async with clients.ServiceSocket(self.service.port) as socket:
            for turn in range(plan.growth_turns):
                since = self.service.output.mark()
                reply = await socket.ask(growth_prompt(plan, turn), session)
                if reply.text != GREETING:
                    raise RuntimeError(f"service answered {reply.text!r} in growth turn {turn}")
                end = self.service.output.wait_for("tokens)...", since, 10)
                line_start = self.service.output.data.rfind(b"Decoding history (", since, end)
                history = int(self.service.output.data[line_start + len(b"Decoding history ("):end - len("tokens)...")])
                turns.append({"turn": turn, "history": history, "ttfp_ms": reply.ttfp_ms})
                self.service.output.wait_for("Inference complete.", since, 60)
                settle(0.2)
        return turns


def run_service_growth(binary, args, plan, workdir):
    """The growing conversation only, for another build of the service."""
    service = Service(binary, args.model, workdir)
    try:
        log(f"{binary}: growth")
        asyncio.run(ServiceRun(service, plan).ask_once("hi"))
        return asyncio.run(ServiceRun(service, plan).growth())
    finally:
        service.stop()


def run_service(args, plan, workdir):
    service = Service(args.service, args.model, workdir)
    result = {}
    try:
        run = ServiceRun(service, plan)
        log("service: single client")
        result.update(asyncio.run(run.single()))
        result["peak_rss_single"] = service.memory.high_water()
        log("service: growth")
        result["growth"] = asyncio.run(run.growth())
        log("service: concurrency")
        result["concurrency"] = asyncio.run(run.concurrency())
    finally:
        service.stop()
    return result


# ---------------------------------------------------------------------------
# Many clients at once: the service against the peer with as many slots


async def many_clients(level, start_one, memory):
    """`level` clients at once, each generating " loop" pieces: total tokens/s
    (all pieces over the time from the first request to the last piece), each
    client's own rate, every client's time to first piece, peak memory and
    threads of the server."""
    memory.reset()
    load = os.getloadavg()
    replies = await asyncio.gather(*(start_one(i) for i in range(level)))
    first = min(r.sent_ns for r in replies)
    last = max(r.piece_ns[-1] for r in replies)
    pieces = sum(len(r.pieces) for r in replies)
    return {"clients": level, "total_rate": pieces / ((last - first) / 1e9),
            "rates": [r.rate() for r in replies], "ttfp_ms": [r.ttfp_ms for r in replies],
            "pieces": pieces, "peak_rss": memory.peak(), "peak_threads": memory.peak_threads(),
            "load_average": load}


async def newcomer(generating, start_generator, ask_newcomer, repeats):
    """A newcomer's short prompt ("hi") while `generating` clients each
    generate: its time to first piece, once every generator has its first
    piece. Returns the times."""
    times = []
    for _ in range(repeats):
        started = asyncio.Event()
        stop = asyncio.Event()
        running = [0]

        async def generator(i):
            await start_generator(i, started, running, generating, stop)

        tasks = [asyncio.create_task(generator(i)) for i in range(generating)]
        await asyncio.wait_for(started.wait(), 300)
        reply = await ask_newcomer()
        if reply.text != GREETING:
            raise RuntimeError(f"newcomer got {reply.text!r}")
        times.append(reply.ttfp_ms)
        stop.set()
        await asyncio.gather(*tasks)
        settle()
    return times


class ServiceClients:
    """The many-clients figures of the service."""

    def __init__(self, service, plan):
        self.service = service
        self.plan = plan
        self.run = ServiceRun(service, plan)

    async def warm_up(self):
        await self.run.ask_once("hi")

    async def one_client(self):
        """One client alone: the generation rate after each prompt length, and
        the time to the first piece of a 2048-token history."""
        figures = {"gen": {}}
        for size in self.plan.gen_sizes:
            reply, _ = await self.run.loop_run(self.plan.gen_tokens, loop_prompt(size, self.run.next_variant()))
            figures["gen"][str(size)] = reply.rate()
            settle()
        reply = await self.run.ask_once(history_prompt(self.plan.first_piece_size, self.run.next_variant()))
        if reply.text != GREETING:
            raise RuntimeError(f"service answered {reply.text!r} to a {self.plan.first_piece_size}-token history")
        figures["ttfp_ms"] = reply.ttfp_ms
        settle()
        return figures

    async def level(self, level):
        # The connection is dropped, not closed with a handshake: the service
        # sees the client gone at once and stops its generation, and the
        # client does not wait for a closing handshake of its own.
        async def one(i):
            socket = await clients.ServiceSocket(self.service.port).__aenter__()
            try:
                return await socket.ask(LOOP_PROMPT, self.run.new_session(),
                                        max_pieces=self.plan.client_tokens)
            finally:
                socket.ws.transport.abort()

        since = self.service.output.mark()
        result = await many_clients(level, one, self.service.memory)
        self.service.output.wait_for("Inference complete.", since, 600, count=level)
        return result

    async def newcomer(self):
        async def generator(i, started, running, count, stop):
            socket = await clients.ServiceSocket(self.service.port).__aenter__()
            try:
                reply = await socket.ask(LOOP_PROMPT, self.run.new_session(), max_pieces=1)
                if not reply.pieces:
                    raise RuntimeError("a generator got no piece")
                running[0] += 1
                if running[0] == count:
                    started.set()
                while not stop.is_set():
                    await asyncio.wait_for(socket.ws.recv(), 60)
            finally:
                socket.ws.transport.abort()

        async def ask_newcomer():
            async with clients.ServiceSocket(self.service.port) as socket:
                return await socket.ask("hi", self.run.new_session())

        return await newcomer(NEWCOMER_BESIDE, generator, ask_newcomer, self.plan.newcomer_repeats)


class PeerClients:
    """The same figures of the peer."""

    def __init__(self, peer, plan):
        self.peer = peer
        self.plan = plan
        self.variant = 0

    async def warm_up(self):
        await clients.peer_completion(self.peer.port, "hi", 8, False)

    async def one_client(self):
        # Another opening word each time, as for the service, although the
        # peer is asked not to reuse its prompt cache.
        figures = {"gen": {}}
        for size in self.plan.gen_sizes:
            self.variant += 1
            reply = await clients.peer_completion(self.peer.port, loop_prompt(size, self.variant),
                                                  self.plan.gen_tokens, False)
            figures["gen"][str(size)] = reply.rate()
            settle()
        self.variant += 1
        reply = await clients.peer_completion(self.peer.port,
                                              history_prompt(self.plan.first_piece_size, self.variant), 8, False)
        if reply.text != GREETING:
            raise RuntimeError(f"peer answered {reply.text!r} to a {self.plan.first_piece_size}-token history")
        figures["ttfp_ms"] = reply.ttfp_ms
        settle()
        return figures

    async def level(self, level):
        return await many_clients(level, lambda i: clients.peer_completion(
            self.peer.port, LOOP_PROMPT, self.plan.client_tokens, False), self.peer.memory)

    async def newcomer(self):
        port = self.peer.port

        async def generator(i, started, running, count, stop):
            # A long generation, read until the newcomer has its answer;
            # closing the connection ends it.
            reader, writer = await asyncio.open_connection(clients.HOST, port)
            body = json.dumps({"prompt": LOOP_PROMPT, "n_predict": 8000, "stream": True,
                               "cache_prompt": False, "temperature": 0.0, "top_k": 1,
                               "samplers": ["top_k"]}).encode()
            writer.write(clients._request_bytes("POST", "/completion", port, body))
            await writer.drain()
            try:
                await clients._read_head(reader)
                first = True
                while not stop.is_set():
                    data = await asyncio.wait_for(reader.read(65536), 60)
                    if not data:
                        break
                    if first and b"content" in data:
                        first = False
                        running[0] += 1
                        if running[0] == count:
                            started.set()
            finally:
                writer.close()

        async def ask_newcomer():
            return await clients.peer_completion(port, "hi", 8, False)

        return await newcomer(NEWCOMER_BESIDE, generator, ask_newcomer, self.plan.newcomer_repeats)


# Clients generating while a newcomer arrives.
NEWCOMER_BESIDE = 4


def run_clients(args, plan, workdir):
    """The service, the peer at its defaults and the peer with as many slots as
    clients (`-np N`, N × 8192 positions), all running, taking turns level by
    level so that the machine's drift falls on each alike; before the levels,
    one client alone on the service and the peer at its defaults, in turns."""
    slots = service_slots()
    threads = service_threads()
    result = {"slots": slots, "threads": threads,
              "service": {"levels": []}, "peer": {"levels": []},
              "peer_np": {"levels": [], "commands": {}, "settings": {}},
              "one_client": {"service": [], "peer": []}}
    service = peer = None
    try:
        service = Service(args.service, args.model, workdir)
        peer = Peer(args.peer, args.model, workdir, name="peer-defaults-clients")
        result["peer_command"] = " ".join(peer.command)
        result["peer_settings"] = peer.settings
        sides = {"service": ServiceClients(service, plan), "peer": PeerClients(peer, plan)}
        for side in sides.values():
            asyncio.run(side.warm_up())
        log(f"one client, taking turns with the peer at its defaults ({peer.settings})")
        for repeat in range(plan.repeats):
            for name, side in sides.items():
                figures = asyncio.run(side.one_client())
                figures["load_average"] = os.getloadavg()
                result["one_client"][name].append(figures)
                log(f"{name}, one client: generation "
                    + ", ".join(f"{k}: {v:.1f}" for k, v in figures["gen"].items())
                    + f" tokens/s; first piece at {plan.first_piece_size}: {figures['ttfp_ms']:.0f} ms")
        log(f"many clients: the service with {slots} slots, levels {plan.client_levels}")
        for level in plan.client_levels:
            np_peer = Peer(args.peer, args.model, workdir, slots=level)
            try:
                result["peer_np"]["commands"][str(level)] = " ".join(np_peer.command)
                result["peer_np"]["settings"][str(level)] = np_peer.settings
                level_sides = dict(sides, peer_np=PeerClients(np_peer, plan))
                asyncio.run(level_sides["peer_np"].warm_up())
                for repeat in range(plan.client_repeats):
                    for name, side in level_sides.items():
                        figures = asyncio.run(side.level(level))
                        result[name]["levels"].append(figures)
                        log(f"{name}, {level} clients: {figures['total_rate']:.1f} tokens/s in all")
                        settle()
                # A newcomer needs a slot of its own beside the generating
                # clients: the peer at its defaults has only 4.
                if level > NEWCOMER_BESIDE and "newcomer_with_4_ms" not in result["peer_np"]:
                    result["peer_np"]["newcomer_slots"] = level
                    result["peer_np"]["newcomer_with_4_ms"] = asyncio.run(level_sides["peer_np"].newcomer())
            finally:
                np_peer.stop()
        result["service"]["newcomer_with_4_ms"] = asyncio.run(sides["service"].newcomer())
    finally:
        for server in (service, peer):
            if server:
                server.stop()
    return result


# Opening words of one token each for the side-by-side figures: every request
# of a run opens with a word of its own, so that none can keep positions of a
# conversation another one left in a slot.
BASELINE_OPENERS = [" a", " of", " and", " to", " in", " is", " it", " that", " for", " on", " with",
                    " as", " was", " be", " by", " at", " this", " from", " or", " an", " are",
                    " not", " but", " have", " you", " we", " can", " all", " will", " one", " if",
                    " they", " more", " when", " which", " their", " has", " there", " so", " do"]


async def single_client_figures(run, plan, first_opener):
    """One client: the time to its first piece for each history size (a new
    session and an opening word of its own each time, so that nothing is
    reused), and the generation rate over a " loop" answer."""
    figures = {"ttfp_ms": {}}
    for i, size in enumerate([1] + plan.sizes):
        prompt = history_prompt(size, first_opener + i, BASELINE_OPENERS)
        reply = await run.ask_once(prompt)
        if reply.text != GREETING:
            raise RuntimeError(f"service answered {reply.text!r} to a {size}-token history")
        figures["ttfp_ms"][str(size)] = reply.ttfp_ms
        settle(0.2)
    socket = await clients.ServiceSocket(run.service.port).__aenter__()
    try:
        reply = await socket.ask(LOOP_PROMPT, run.new_session(), max_pieces=plan.gen_tokens)
    finally:
        socket.ws.transport.abort()
    figures["gen_rate"] = reply.rate()
    settle()
    return figures


def run_baseline(args, plan, workdir):
    """This build against another one (the service before the scheduler), one
    client at a time, the two taking turns so that the machine's drift falls on
    both alike."""
    builds = {"service": args.service, "baseline": args.service_baseline}
    servers, runs = {}, {}
    result = {"baseline_binary": args.service_baseline, "runs": {name: [] for name in builds}}
    try:
        for name, binary in builds.items():
            os.makedirs(os.path.join(workdir, name), exist_ok=True)
            servers[name] = Service(binary, args.model, os.path.join(workdir, name))
            # One run per server: its session names never repeat.
            runs[name] = ServiceRun(servers[name], plan)
            asyncio.run(runs[name].ask_once("hi"))
        opener = 0
        for repeat in range(plan.repeats):
            for name in builds:
                figures = asyncio.run(single_client_figures(runs[name], plan, opener))
                opener += len(plan.sizes) + 1
                figures["load_average"] = os.getloadavg()
                result["runs"][name].append(figures)
                log(f"{name}: generation {figures['gen_rate']:.1f} tokens/s, first piece "
                    + ", ".join(f"{k}: {v:.0f} ms" for k, v in figures["ttfp_ms"].items()))
    finally:
        for server in servers.values():
            server.stop()
    return result


# ---------------------------------------------------------------------------
# The client heard while it is answered: leaving, closing, keep-alive pings

LEAVE_WAYS = ("close", "tcp", "generate")
LEAVE_PHASES = ("history", "generation")
# The history a client leaves during its decode, and how far into the decode.
LEAVE_HISTORY = 6000
LEAVE_INTO_DECODE_S = 1.0
# Pieces a WebSocket client reads before it leaves during the generation.
LEAVE_AFTER_PIECES = 20
KEEPALIVE_SECONDS = 180


async def leave_once(service, way, phase, prompt, session):
    """One client that leaves (`way`: a WebSocket Close, closing the TCP
    connection, a generate client that disconnects) while its history is decoded
    or while its answer is generated. Measured from the moment it leaves: until
    the service's CPU time stops growing, until the log shows the job's end, and
    for a Close until the service's Close arrives."""
    out = service.output
    since = out.mark()
    ws = writer = None
    if way == "generate":
        _, writer = await clients.generate_start(service.port, prompt, session)
    else:
        ws = await clients.stream_connect(service.port, ping_interval=None, compression=None)
        await ws.send(json.dumps({"prompt": prompt, "session_id": session}))
    if phase == "history":
        await asyncio.to_thread(out.wait_for, "Decoding history (", since, 120)
        await asyncio.sleep(LEAVE_INTO_DECODE_S)
    else:
        await asyncio.to_thread(out.wait_for, "Starting token generation...", since, 120)
        if ws:
            for _ in range(LEAVE_AFTER_PIECES):
                await asyncio.wait_for(ws.recv(), 120)
        else:
            await asyncio.sleep(0.25)
    left_ns = time.monotonic_ns()
    watch = asyncio.create_task(asyncio.to_thread(processes.wait_until_cpu_quiet, service.process.pid, left_ns))
    result = {"way": way, "phase": phase}
    if way == "close":
        await ws.close()  # waits for the service's Close, 10 s at most (the library's default)
        result["close_answered_ms"] = (time.monotonic_ns() - left_ns) / 1e6
        result["close_code"] = ws.close_code
    elif way == "tcp":
        ws.transport.abort()
    else:
        writer.transport.abort()
    result["cpu_quiet_ms"], result["cpu_s_after_leave"] = await watch
    end = await asyncio.to_thread(out.wait_for, "Inference complete.", since, 300)
    result["job_end_ms"] = (out.time_of_offset(end) - left_ns) / 1e6
    result["stopped_in_history_decode"] = out.data.find(b"Starting token generation...", since, end) < 0
    return result


async def keepalive_answer(port, seconds):
    """A client at the library's defaults (a Ping every 20 s, 20 s for its Pong)
    reading one long " loop" answer for `seconds`: whether the connection lives
    that long. When a Pong does not come in time the library fails the
    connection (Close 1011, "keepalive ping timeout") and no more pieces come."""
    result = {"seconds": seconds}
    start = time.monotonic()
    pieces, last_piece_s, answer_ended = 0, 0.0, False
    ws = await clients.stream_connect(port)
    try:
        await ws.send(json.dumps({"prompt": LOOP_PROMPT, "session_id": f"keepalive-{os.getpid()}"}))
        while time.monotonic() - start < seconds:
            try:
                raw = await asyncio.wait_for(ws.recv(), max(0.1, seconds - (time.monotonic() - start)))
            except asyncio.TimeoutError:
                break
            if json.loads(raw).get("done"):
                answer_ended = True
                break
            pieces += 1
            last_piece_s = time.monotonic() - start
    except websockets.ConnectionClosed:
        pass
    kept = ws.open and not answer_ended
    result.update({"pieces": pieces, "last_piece_s": last_piece_s, "rate": pieces / max(1e-9, last_piece_s)})
    closing = time.monotonic_ns()
    await ws.close()
    result["close_answered_ms"] = (time.monotonic_ns() - closing) / 1e6
    result["close_code"] = ws.close_code
    sent = getattr(ws, "close_sent", None)
    if kept:
        result["outcome"] = "kept"
    elif answer_ended:
        result["outcome"] = "the answer ended"
    else:
        reason = f"Close {sent.code} \"{sent.reason}\"" if sent else "connection lost"
        result["outcome"] = f"failed by the client library ({reason})"
    return result


def run_hearing(binary, args, plan, workdir, name, env=None, extras=True):
    """How the service hears its clients while it answers them: every way of
    leaving in both phases, a natural end for comparison, and with `extras`
    piece delivery and a keep-alive client reading a long answer on a service
    slowed down (pinned to fewer processors) so that its answer lasts
    KEEPALIVE_SECONDS. `env` is added to the service's environment."""
    result = {"binary": binary, "env": env or {}, "load_average_at_start": os.getloadavg()}
    service = Service(binary, args.model, workdir, env=env, name=name)
    try:
        run = ServiceRun(service, plan)
        log(f"{name}: warm-up")
        asyncio.run(run.ask_once("hi"))
        asyncio.run(run.ask_once("hi"))
        # An answer that ends by itself: how long the CPU stays busy after it
        # (the OpenMP workers spin for a while before they sleep).
        natural = []
        for repeat in range(plan.repeats):
            reply = asyncio.run(run.ask_once(history_prompt(2048, run.next_variant())))
            quiet_ms, _ = processes.wait_until_cpu_quiet(service.process.pid, reply.done_ns)
            natural.append(quiet_ms)
        result["natural_end_cpu_quiet_ms"] = natural
        leaves = []
        for repeat in range(plan.repeats):
            for phase in LEAVE_PHASES:
                for way in LEAVE_WAYS:
                    log(f"{name}: leave by {way} during the {phase}")
                    prompt = (history_prompt(LEAVE_HISTORY, run.next_variant()) if phase == "history"
                              else LOOP_PROMPT)
                    leaves.append(asyncio.run(leave_once(service, way, phase, prompt, run.new_session())))
                    settle(1.0)
        result["leaves"] = leaves
        if extras:
            log(f"{name}: piece delivery")
            latencies = []
            for repeat in range(plan.repeats):
                _, measured = asyncio.run(run.loop_run(plan.gen_tokens))
                latencies += measured or []
                settle()
            result["latency_ms"] = latencies
    finally:
        service.stop()
    if extras and args.keepalive_cpus:
        service = Service(binary, args.model, workdir, cpus=args.keepalive_cpus, name=f"{name}-keepalive")
        try:
            log(f"{name}: keep-alive client, {args.keepalive_seconds} s, service on processors {args.keepalive_cpus}")
            asyncio.run(ServiceRun(service, plan).ask_once("hi"))
            result["keepalive"] = asyncio.run(keepalive_answer(service.port, args.keepalive_seconds))
            result["keepalive"]["cpus"] = args.keepalive_cpus
        finally:
            service.stop()
    result["load_average_at_end"] = os.getloadavg()
    return result


# ---------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--random-model", help="the same shape with random layer weights, for the reuse check")
    parser.add_argument("--raw-loop", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--service")
    parser.add_argument("--service-before", help="a build without prefix reuse, for its growth curve")
    parser.add_argument("--service-baseline", help="another build, for the single-client figures side by side")
    parser.add_argument("--hearing-baseline",
                        help="another build of the service, measured by the hearing part for a before/after")
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--parts", default="raw,peer,service")
    parser.add_argument("--cpus")
    parser.add_argument("--repeats", type=int, help="instead of the mode's number of repeats")
    parser.add_argument("--growth", help="TOKENS:TURNS, instead of the mode's growth turns")
    parser.add_argument("--sizes", help="history sizes, e.g. 512,2048, instead of the mode's")
    parser.add_argument("--gen-sizes", help="prompt sizes before the generation figures, e.g. 16,512,2048")
    parser.add_argument("--gen-tokens", type=int, help="pieces per generation figure, instead of the mode's")
    parser.add_argument("--first-piece-size", type=int,
                        help="the history of the first-piece figure taken in turns with the peer (2048)")
    parser.add_argument("--client-levels", help="clients at once, e.g. 1,4,16, instead of the mode's")
    parser.add_argument("--client-repeats", type=int, help="repeats of each clients level, instead of the mode's")
    parser.add_argument("--client-tokens", type=int, help="pieces each of many clients reads, instead of the mode's")
    parser.add_argument("--newcomer-repeats", type=int, help="newcomers beside 4 generating clients, instead of the mode's")
    parser.add_argument("--keepalive-cpus", default="0",
                        help="processors for the service of the keep-alive measurement (slower generation, "
                             "a longer answer); empty to skip it")
    parser.add_argument("--keepalive-seconds", type=float, default=KEEPALIVE_SECONDS)
    parser.add_argument("--loaded-baseline", help="another build of the service, measured beside it in the loaded part")
    parser.add_argument("--loaded-busy", help="busy-process counts of the loaded part, e.g. 0,4,8")
    parser.add_argument("--loaded-build", choices=("yes", "no"),
                        help="whether the loaded part measures under a parallel build of the project")
    parser.add_argument("--loaded-repeats", type=int, help="rounds under each load, instead of the mode's")
    parser.add_argument("--loaded-tokens", type=int, help="pieces of each generation figure of the loaded part (32)")
    parser.add_argument("--loaded-cap", type=float, help="seconds at most per figure of the loaded part (60)")
    parser.add_argument("--load-build-dir", help="the scratch build directory of the build load")
    parser.add_argument("--hearing-blocktime-zero", action="store_true",
                        help="measure the leaves once more with KMP_BLOCKTIME=0 in the service's environment")
    args = parser.parse_args()
    processes.CPU_LIST = args.cpus
    # A timeout's SIGTERM unwinds through the `finally` blocks that stop the servers.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args.model = os.path.abspath(args.model)
    args.raw_loop = os.path.abspath(args.raw_loop)
    args.peer = os.path.abspath(args.peer)
    if args.service:
        args.service = os.path.abspath(args.service)
    if args.service_before:
        args.service_before = os.path.abspath(args.service_before)
    if args.service_baseline:
        args.service_baseline = os.path.abspath(args.service_baseline)
    if args.hearing_baseline:
        args.hearing_baseline = os.path.abspath(args.hearing_baseline)
    if args.loaded_baseline:
        args.loaded_baseline = os.path.abspath(args.loaded_baseline)
    args.repo = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    if not args.load_build_dir:
        args.load_build_dir = os.path.join(args.repo, "build-bench", "load-build")
    parts = set(args.parts.split(","))
    unknown = parts - {"raw", "peer", "service", "hearing", "clients", "baseline", "loaded"}
    if unknown:
        raise SystemExit(f"unknown parts: {', '.join(sorted(unknown))}")
    plan = Plan(args.quick)
    override_plan(plan, args,
                  numbers=("repeats", "gen_tokens", "first_piece_size", "client_repeats", "client_tokens",
                           "newcomer_repeats", "loaded_repeats", "loaded_tokens"),
                  lists=("sizes", "gen_sizes", "client_levels", "loaded_busy"))
    if args.growth:
        plan.growth_turn_tokens, plan.growth_turns = (int(x) for x in args.growth.split(":"))
    if args.loaded_build:
        plan.loaded_build = args.loaded_build == "yes"
    if args.loaded_cap:
        plan.loaded_cap_s = args.loaded_cap
    os.makedirs(args.out, exist_ok=True)
    workdir = os.path.abspath(args.out)

    results = {"machine": machine_info(), "quick": plan.quick, "model": args.model,
               "model_file_bytes": os.path.getsize(args.model), "threads": service_threads(),
               "cpus": args.cpus,
               "plan": vars(plan)}
    path = os.path.join(workdir, "results.json")

    def save():
        with open(path, "w") as f:
            json.dump(results, f, indent=1)

    if "raw" in parts:
        results["raw"] = run_raw(args, plan)
        save()
        if args.random_model:
            results["raw_reuse_check"] = run_reuse_check(args, plan)
            save()
    if "peer" in parts:
        results["peer"] = run_peer(args, plan, workdir)
        save()
    if "baseline" in parts:
        if not (args.service and args.service_baseline):
            raise SystemExit("--service and --service-baseline are required for the baseline part")
        results["baseline"] = run_baseline(args, plan, workdir)
        save()
    if "clients" in parts:
        if not args.service:
            raise SystemExit("--service is required for the clients part")
        results["clients"] = run_clients(args, plan, workdir)
        save()
    if "service" in parts:
        if not args.service:
            raise SystemExit("--service is required for the service part")
        results["service"] = run_service(args, plan, workdir)
        save()
        if args.service_before:
            results["service_before"] = {"binary": args.service_before,
                                         "growth": run_service_growth(args.service_before, args, plan, workdir)}
            save()
    if "loaded" in parts:
        if not args.service:
            raise SystemExit("--service is required for the loaded part")
        results["loaded"] = loaded.run_loaded(args, plan, workdir, sys.modules[__name__])
        save()
    if "hearing" in parts:
        if not args.service:
            raise SystemExit("--service is required for the hearing part")
        results["hearing"] = {"service": run_hearing(args.service, args, plan, workdir, "hearing-service")}
        save()
        if args.hearing_blocktime_zero:
            # The OpenMP workers of llama.cpp's CPU backend spin for 200 ms (LLVM
            # libomp's KMP_BLOCKTIME) after every graph before they sleep; this
            # run shows the leaves without that tail.
            results["hearing"]["service_blocktime0"] = run_hearing(
                args.service, args, plan, workdir, "hearing-service-blocktime0", env={"KMP_BLOCKTIME": "0"},
                extras=False)
            save()
        if args.hearing_baseline:
            results["hearing"]["baseline"] = run_hearing(args.hearing_baseline, args, plan, workdir,
                                                         "hearing-baseline")
            save()
    results["machine"]["load_average_at_end"] = os.getloadavg()
    save()
    log(f"results in {path}")


if __name__ == "__main__":
    main()
