"""The benchmark on the users' model size: a model of Qwen2.5-7B's shape (Q4_K_M,
random layer weights small enough to keep the scripted answers) against
llama-server at its defaults. The two never run at once (a 7B model twice does
not fit beside the other work of a 24 GiB machine): each block starts one
server, measures it, stops it, and the next block measures the other, the two
taking turns. Writes results.json into the output directory; report_7b.py turns
it into Markdown. tools/bench/run.sh --parts 7b builds everything and calls this.

usage: bench_7b.py --model FILE --raw-loop BIN --repack-probe BIN --peer BIN --service BIN
                   --out DIR [--quick] [--narrow-cpus LIST] [--rounds N] [--narrow-rounds N]
                   [--gen-tokens N] [--client-levels 1,2,4,6] [--client-tokens N]
                   [--steps raw,single,narrow,clients]

Measured, each with the load average beside it:
- raw: the raw loop (llama.cpp driven directly with the service's settings)
  for the generation limit and the memory-bandwidth bound (read bandwidth /
  bytes of weights read per token); the model's load with and without the
  CPU backend's repacked weights (repack_probe --load-only), whose difference
  is what repacking costs;
- single: one client; per block a fresh server: its first request (for the
  service split into model load, self-check, context creation and the first
  decode, from the time-stamped standard output and standard error), resident
  memory, then " loop" answers after histories of 512, 2048 and 6000 tokens:
  time to first piece and generation rate. T = processors − 1 for the
  service; the peer at its defaults;
- narrow: the same on --narrow-cpus (7 processors: T = 6, which does not
  divide the 28 query heads); the peer there with -t set to that many
  processors, since its default is one thread per core of the whole machine;
- clients: 1, 2, 4 and 6 clients at once, each reading a fixed number of
  " loop" pieces: the service, the peer at its defaults, and for N clients a
  peer started with -np N (N × 8192 positions).
"""

import argparse
import asyncio
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench  # noqa: E402
import clients  # noqa: E402
import processes  # noqa: E402
from processes import Peer, Service  # noqa: E402

log = bench.log
LOOP = bench.LOOP_PROMPT


class Plan7:
    def __init__(self, quick):
        self.quick = quick
        # Histories after which one client's generation is measured; the
        # first pieces of the first two are the time-to-first-piece figures.
        self.sizes = [512, 2048] if quick else [512, 2048, 6000]
        self.ttfp_sizes = [512, 2048]
        self.gen_tokens = 16 if quick else 48
        # Blocks per side: the service and the peer alternate, one process each.
        self.rounds = 1 if quick else 2
        self.narrow_rounds = 1
        self.client_levels = [1, 2] if quick else [1, 2, 4, 6]
        self.client_tokens = 16 if quick else 32
        # For bench.ServiceClients / PeerClients.
        self.gen_sizes = []
        self.first_piece_size = 512
        self.newcomer_repeats = 0


def load():
    return list(os.getloadavg())


# ---------------------------------------------------------------------------
# Memory


def memory_figures(pid, model):
    """Resident memory of a server: in all, of the model file's mapping (the
    weights read in place) and anonymous (the repacked weights, the KV cache,
    compute buffers)."""
    figures = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                figures[name] = int(value.split()[0]) * 1024
    model = os.path.realpath(model)
    mapped, current = 0, None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if fields and re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", fields[0]):
                current = fields[5] if len(fields) > 5 else None
            elif fields and fields[0] == "Rss:" and current == model:
                mapped += int(fields[1]) * 1024
    figures["model_file_rss"] = mapped
    return figures


# llama.cpp's own account of its buffers, from its log.
BUFFER_PATTERNS = {
    "model_buffers_mib": r"(\S+) model buffer size =\s+([\d.]+) MiB",
    "kv_mib": r"llama_kv_cache: size =\s+([\d.]+) MiB",
    "compute_mib": r"(\S+) compute buffer size =\s+([\d.]+) MiB",
    "n_seq_max": r"n_seq_max\s+= (\d+)",
    "n_ctx": r"llama_context: n_ctx\s+= (\d+)",
}


def buffer_figures(text):
    found = {}
    models = re.findall(BUFFER_PATTERNS["model_buffers_mib"], text)
    if models:
        found["model_buffers_mib"] = {name: float(size) for name, size in models}
    for key in ("kv_mib", "n_seq_max", "n_ctx"):
        matches = re.findall(BUFFER_PATTERNS[key], text)
        if matches:
            found[key] = float(matches[-1])
    computes = re.findall(BUFFER_PATTERNS["compute_mib"], text)
    if computes:
        found["compute_mib"] = float(computes[-1][1])
    return found


# ---------------------------------------------------------------------------
# One client, on a fresh server


def check_loop(reply, expected, who, size):
    if len(reply.pieces) < expected or any(p != LOOP for p in reply.pieces[:expected]):
        raise RuntimeError(f"{who} answered {reply.text[:80]!r} after a {size}-token history")


# The KV cache of one slot of the 7B shape (28 layers, 4 KV heads of 128,
# f16 keys and values, 8,192 positions), and the service's rule for slots.
SLOT_KV_BYTES_7B = 28 * 2 * 4 * 128 * 2 * 8192


def check_timings(args):
    """The self-check at the first request (repack_probe: the load, check_model
    with the service's slots and thread count, then the slots' context alone;
    and in a process of its own the check while the context is made beside
    it, as the service loads), twice each, in turns: milliseconds of each."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    slots = max(1, min(bench.MAX_SLOTS, memory // 8 // SLOT_KV_BYTES_7B))
    runs = []
    for beside in (False, True, False, True):
        probe = subprocess.run(processes.pinned([args.repack_probe, "--model", args.model, "--repack", "on",
                                                 "--rows", str(slots), "--threads", str(bench.service_threads()),
                                                 "--history", "16", "--steps", "1",
                                                 "--beside", "1" if beside else "0"]),
                               capture_output=True, text=True, timeout=900)
        if probe.returncode != 0:
            raise RuntimeError(f"repack_probe failed: {probe.stderr[-2000:]}")
        run = {"slots": slots, "load_average": load()}
        for line in probe.stdout.splitlines():
            words = line.split()
            if words[:1] == ["load"]:
                run["load_ms"] = float(words[1])
            elif words[:1] == ["check"]:
                run["check"], run["check_ms"] = words[1], float(words[2])
            elif words[:1] == ["context"]:
                run["context_ms"] = float(words[1])
            elif words[:1] == ["check-beside-context"]:
                run["beside_ms"] = float(words[2])
        if beside:
            log(f"self-check ({slots} slots) beside the slots' context: {run.get('beside_ms', 0):.0f} ms "
                f"for both after a {run.get('load_ms', 0):.0f} ms load")
        else:
            log(f"self-check ({slots} slots): {run.get('check')} in {run.get('check_ms', 0):.0f} ms, then "
                f"the slots' context alone {run.get('context_ms', 0):.0f} ms, after a "
                f"{run.get('load_ms', 0):.0f} ms load")
        runs.append(run)
    return runs


def first_request_breakdown(service, since_out, since_err, reply):
    """The first request's time, split at the service's log lines: the model
    found ("Found model at"), loaded with its weights repacked and checked
    ("Initializing context": the self-check runs right after the load, on the
    same worker), the slots' context made ("Decoding history"), and the first
    decode to the first piece. Milliseconds from the request's first byte.
    llama.cpp's messages on standard error reach the stamper in the chunks
    its writer hands over, so they do not split the load from the check:
    the check's own share is timed apart (check_timings)."""
    out, err = service.output, service.errors

    def at(stream, text, since, nth=1):
        try:
            return stream.time_of_offset(stream.wait_for(text, since, 5, count=nth))
        except TimeoutError:
            return None

    marks = {
        "found": at(out, "Found model at", since_out),
        "loaded": at(out, "Initializing context with", since_out),
        "decoding": at(out, "Decoding history (", since_out),
    }
    ms = {k: (v - reply.sent_ns) / 1e6 if v else None for k, v in marks.items()}
    first_piece = reply.ttfp_ms

    def span(a, b):
        return ms[b] - ms[a] if ms.get(a) is not None and ms.get(b) is not None else None

    return {
        "marks_ms": ms,
        "to_load_start_ms": ms["found"],
        "load_ms": span("found", "loaded"),
        "context_ms": span("loaded", "decoding"),
        "first_decode_ms": first_piece - ms["decoding"] if ms["decoding"] is not None else None,
        "first_piece_ms": first_piece,
    }


def service_block(args, plan, workdir, name, cpus=None):
    started = time.monotonic()
    service = Service(args.service, args.model, workdir, name=name, cpus=cpus, stamp_stderr=True)
    result = {"kind": "service", "name": name, "cpus": cpus, "load_average_at_start": load(),
              "start_ms": (time.monotonic() - started) * 1000, "histories": []}
    try:
        run = bench.ServiceRun(service, plan)
        since_out, since_err = service.output.mark(), service.errors.mark()
        reply = asyncio.run(run.ask_once("hi"))
        if reply.text != bench.GREETING:
            raise RuntimeError(f"service answered {reply.text!r} to 'hi'")
        result["first_request"] = first_request_breakdown(service, since_out, since_err, reply)
        result["first_request"]["total_ms"] = reply.total_ms
        # The second context a new session may take over is made by the next request.
        asyncio.run(run.ask_once("hi"))
        result["memory_after_warm_up"] = memory_figures(service.process.pid, args.model)
        for size in plan.sizes:
            reply, _ = asyncio.run(run.loop_run(plan.gen_tokens, bench.loop_prompt(size, run.next_variant())))
            check_loop(reply, plan.gen_tokens, "service", size)
            result["histories"].append({"history": size, "ttfp_ms": reply.ttfp_ms, "rate": reply.rate(),
                                        "pieces": len(reply.pieces), "load_average": load()})
            log(f"{name}: {size} tokens: first piece {reply.ttfp_ms:.0f} ms, {reply.rate():.2f} tokens/s")
            bench.settle()
        result["memory_at_end"] = memory_figures(service.process.pid, args.model)
        result["peak_rss"] = service.memory.high_water()
    finally:
        service.stop()
    result["threads"] = threads_line(service.output.data.decode(errors="replace"))
    result["buffers"] = buffer_figures(service.errors.data.decode(errors="replace"))
    result["load_average_at_end"] = load()
    return result


def threads_line(text):
    found = re.findall(r"Initializing context with (\d+) threads", text)
    return int(found[-1]) if found else None


async def peer_check_prompts(peer, plan):
    for size in plan.sizes:
        tokens = await clients.peer_tokenize(peer.port, bench.loop_prompt(size, 1))
        if len(tokens) != size:
            raise RuntimeError(f"loop prompt of {size} tokens tokenises to {len(tokens)}")


def peer_block(args, plan, workdir, name, cpus=None, extra_args=()):
    peer = Peer(args.peer, args.model, workdir, name=name, cpus=cpus, extra_args=extra_args)
    result = {"kind": "peer", "name": name, "cpus": cpus, "command": " ".join(peer.command),
              "settings": peer.settings, "load_average_at_start": load(), "start_ms": peer.start_ms,
              "histories": []}
    try:
        asyncio.run(peer_check_prompts(peer, plan))
        reply = asyncio.run(clients.peer_completion(peer.port, "hi", 8, False))
        if reply.text != bench.GREETING:
            raise RuntimeError(f"peer answered {reply.text!r} to 'hi'")
        result["first_request"] = {"first_piece_ms": reply.ttfp_ms, "total_ms": reply.total_ms}
        result["memory_after_warm_up"] = memory_figures(peer.process.pid, args.model)
        variant = 0
        for size in plan.sizes:
            variant += 1
            reply = asyncio.run(clients.peer_completion(peer.port, bench.loop_prompt(size, variant),
                                                        plan.gen_tokens, False))
            check_loop(reply, plan.gen_tokens, "peer", size)
            timings = reply.final.get("timings", {}) if reply.final else {}
            result["histories"].append({"history": size, "ttfp_ms": reply.ttfp_ms, "rate": reply.rate(),
                                        "pieces": len(reply.pieces), "prompt_n": timings.get("prompt_n"),
                                        "server_rate": timings.get("predicted_per_second"),
                                        "load_average": load()})
            log(f"{name}: {size} tokens: first piece {reply.ttfp_ms:.0f} ms, {reply.rate():.2f} tokens/s")
            bench.settle()
        result["memory_at_end"] = memory_figures(peer.process.pid, args.model)
        result["peak_rss"] = peer.memory.high_water()
    finally:
        peer.stop()
    with open(peer.log_path, errors="replace") as f:
        result["buffers"] = buffer_figures(f.read())
    result["load_average_at_end"] = load()
    return result


def alternate(rounds, blocks, results, save):
    """Runs the blocks in turns, `rounds` times, the order reversed every other
    round so that the machine's drift falls on each alike; each block's figures
    are saved as soon as it ends."""
    results.update({name: [] for name, _ in blocks})
    for round_index in range(rounds):
        order = blocks if round_index % 2 == 0 else list(reversed(blocks))
        for name, block in order:
            results[name].append(block(f"{name}-{round_index + 1}"))
            save()
    return results


# ---------------------------------------------------------------------------
# The limit


def run_raw(args, plan, workdir):
    result = {"load_average_at_start": load()}
    command = processes.pinned([args.raw_loop, "--model", args.model, "--sizes", "1", "--repeats", "1",
                                "--gen-tokens", str(plan.gen_tokens * 2),
                                "--gen-prompt", bench.loop_prompt(16), "--history-word", bench.FILLER,
                                "--bandwidth-mib", "1024", "--no-reuse"])
    log("raw loop: " + " ".join(command[:6]) + " ...")
    done = subprocess.run(command, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise RuntimeError(f"raw_loop failed: {done.stderr[-2000:]}")
    result["raw_loop"] = json.loads(done.stdout)
    result["load_average_after_raw_loop"] = load()
    loads = {"on": [], "off": []}
    for repeat in range(2):
        for repack in ("on", "off"):
            probe = subprocess.run(processes.pinned([args.repack_probe, "--model", args.model, "--repack", repack,
                                                     "--load-only", "1"]),
                                   capture_output=True, text=True, timeout=600)
            if probe.returncode != 0:
                raise RuntimeError(f"repack_probe failed: {probe.stderr[-2000:]}")
            loads[repack].append({"ms": float(probe.stdout.split()[1]), "load_average": load()})
            log(f"model load, repacking {repack}: {loads[repack][-1]['ms']:.0f} ms")
    result["model_load_ms"] = loads
    result["check_ms"] = check_timings(args)
    result["load_average_at_end"] = load()
    return result


# ---------------------------------------------------------------------------
# Many clients


def client_levels(side, levels, who):
    """Each of `levels` clients at once on one warmed-up server: their figures, in order."""
    asyncio.run(side.warm_up())
    figures = []
    for level in levels:
        figures.append(asyncio.run(side.level(level)))
        log(f"{who}, {level} clients: {figures[-1]['total_rate']:.2f} tokens/s in all")
        bench.settle()
    return figures


def run_clients(args, plan, workdir):
    """1 … 6 clients at once: the service, the peer at its defaults, and for N
    clients the peer with -np N; one server at a time."""
    result = {"levels": plan.client_levels, "service": [], "peer": [], "peer_np": [],
              "load_average_at_start": load()}
    service = Service(args.service, args.model, workdir, name="clients-service", stamp_stderr=True)
    try:
        result["service"] = client_levels(bench.ServiceClients(service, plan), plan.client_levels, "service")
    finally:
        service.stop()
    result["service_buffers"] = buffer_figures(service.errors.data.decode(errors="replace"))
    peer = Peer(args.peer, args.model, workdir, name="clients-peer-defaults")
    try:
        result["peer_settings"] = peer.settings
        result["peer"] = client_levels(bench.PeerClients(peer, plan), plan.client_levels, "peer at its defaults")
    finally:
        peer.stop()
    for level in plan.client_levels:
        peer = Peer(args.peer, args.model, workdir, slots=level, name=f"clients-peer-np{level}")
        try:
            side = bench.PeerClients(peer, plan)
            asyncio.run(side.warm_up())
            figures = asyncio.run(side.level(level))
            figures["command"] = " ".join(peer.command)
            result["peer_np"].append(figures)
            log(f"peer -np {level}, {level} clients: {figures['total_rate']:.2f} tokens/s in all")
        finally:
            peer.stop()
    result["load_average_at_end"] = load()
    return result


# ---------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--raw-loop", required=True)
    parser.add_argument("--repack-probe", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--steps", default="raw,single,narrow,clients")
    parser.add_argument("--narrow-cpus", default="0-6",
                        help="processors of the narrow blocks (7: T = 6, which does not divide 28 heads)")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--narrow-rounds", type=int)
    parser.add_argument("--gen-tokens", type=int)
    parser.add_argument("--sizes", help="histories, e.g. 512,2048,6000")
    parser.add_argument("--client-levels")
    parser.add_argument("--client-tokens", type=int)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    for name in ("model", "raw_loop", "repack_probe", "peer", "service"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    plan = Plan7(args.quick)
    bench.override_plan(plan, args, numbers=("rounds", "narrow_rounds", "gen_tokens", "client_tokens"),
                        lists=("sizes", "client_levels"))
    steps = args.steps.split(",")
    os.makedirs(args.out, exist_ok=True)
    workdir = os.path.abspath(args.out)
    machine = bench.machine_info()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            fields = {}
            for line in cpuinfo:
                if not line.strip():
                    break
                name, _, value = line.partition(":")
                fields[name.strip()] = value.strip()
        flags = fields.get("flags", "").split()
        machine["avx512"] = sorted(f for f in flags if f.startswith("avx512"))
        machine["avx2"] = "avx2" in flags
        machine["cpu_family"] = int(fields.get("cpu family", 0))
        machine["cpu_model"] = int(fields.get("model", 0))
    except (OSError, ValueError):
        pass
    results = {"machine": machine, "quick": plan.quick, "model": args.model,
               "model_file_bytes": os.path.getsize(args.model), "threads": bench.service_threads(),
               "narrow_cpus": args.narrow_cpus, "plan": vars(plan), "durations_s": {}}
    path = os.path.join(workdir, "results.json")

    def save():
        with open(path, "w") as f:
            json.dump(results, f, indent=1)

    def timed(step, work):
        start = time.monotonic()
        results[step] = {}
        results[step] = work(results[step])
        results["durations_s"][step] = time.monotonic() - start
        save()

    narrow = len(processes.cpu_list_members(args.narrow_cpus))
    if "single" in steps:
        timed("single", lambda part: alternate(plan.rounds, [
            ("service", lambda name: service_block(args, plan, workdir, name)),
            ("peer", lambda name: peer_block(args, plan, workdir, name))], part, save))
    if "raw" in steps:
        timed("raw", lambda _: run_raw(args, plan, workdir))
    if "clients" in steps:
        timed("clients", lambda _: run_clients(args, plan, workdir))
    if "narrow" in steps and not processes.cpu_list_members(args.narrow_cpus) < os.sched_getaffinity(0):
        log(f"narrow blocks skipped: processors {args.narrow_cpus} are not a part of those this run may use")
        results["narrow_skipped"] = args.narrow_cpus
    elif "narrow" in steps:
        timed("narrow", lambda part: alternate(plan.narrow_rounds, [
            ("service", lambda name: service_block(args, plan, workdir, f"narrow-{name}", cpus=args.narrow_cpus)),
            ("peer", lambda name: peer_block(args, plan, workdir, f"narrow-{name}", cpus=args.narrow_cpus,
                                             extra_args=["-t", str(narrow)]))], part, save))
    results["machine"]["load_average_at_end"] = load()
    save()
    log(f"results in {path}")


if __name__ == "__main__":
    main()
