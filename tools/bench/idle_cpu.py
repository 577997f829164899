"""How much processor time the service uses after a job ends, and whether the way
its compute threads wait costs step or history-call time: arms (builds and/or
environments) measured in alternating rounds, one fresh service per arm and round.

usage: idle_cpu.py --model FILE --arm NAME=BINARY[,VAR=VALUE...] [--arm ...]
                   [--rounds N] [--jobs N] [--steps N] [--out FILE]

Per round and arm: a warm-up answer; `--jobs` short answers (history of a few
tokens, four pieces), each followed by the processor time the whole process uses
in the 20 ms, 200 ms and 1 s after the client has the end of the answer (summed
over its threads' /proc schedstat, nanosecond resolution); the step time of one
generation of `--steps` pieces; and the time to the first piece of 512-token
prompts (one history call), each sent 50 ms after the previous answer ended,
while idle workers that spin would still be spinning.
"""

import argparse
import asyncio
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import clients  # noqa: E402
from processes import Service  # noqa: E402

FILLER = " the"
# First words of the histories of one round, one per request, so that no
# request reuses the positions of a kept conversation.
OPENERS = [" a", " of", " and", " to", " in", " is", " it", " that", " for", " on", " with", " as"]
WINDOWS_MS = (20, 200, 1000)


def cpu_ns(pid):
    """Run time of every thread of the process, in ns."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def sample_after(pid, start_ns):
    """CPU ms used from `start_ns` to each of WINDOWS_MS after it."""
    base = cpu_ns(pid)
    out = []
    for window in WINDOWS_MS:
        target = start_ns + window * 1_000_000
        while time.monotonic_ns() < target:
            time.sleep(min(0.002, max(0, (target - time.monotonic_ns()) / 1e9)))
        out.append((cpu_ns(pid) - base) / 1e6)
    return out


async def one_round(binary, env, model, args, workdir, name):
    service = Service(binary, model, workdir, env=env, name=name)
    pid = service.process.pid
    openers = iter(OPENERS)
    result = {"idle": [], "step_ms": None, "history_ms": []}
    try:
        async with clients.ServiceSocket(service.port) as socket:
            await socket.ask("hi", "warm")
            await asyncio.sleep(1.5)
            for job in range(args.jobs):
                reply = await socket.ask(next(openers) + " hi", f"idle{job}")
                result["idle"].append(sample_after(pid, reply.done_ns))
        if args.steps:
            await asyncio.sleep(1.5)
            async with clients.ServiceSocket(service.port) as socket:
                reply = await socket.ask(next(openers) + " loop", "steps",
                                         max_pieces=args.steps + 1)
                result["step_ms"] = 1000 / reply.rate(skip=1)
        await asyncio.sleep(1.5)
        async with clients.ServiceSocket(service.port) as socket:
            for call in range(args.history_calls):
                reply = await socket.ask(next(openers) + FILLER * 510 + " hi", f"hist{call}")
                result["history_ms"].append(reply.ttfp_ms)
                await asyncio.sleep(0.05)
    finally:
        service.stop()
    return result


def summary(values):
    if not values:
        return "-"
    return (f"median {statistics.median(values):8.2f}  min {min(values):8.2f}  "
            f"max {max(values):8.2f}  (n={len(values)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--arm", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--steps", type=int, default=128)
    parser.add_argument("--history-calls", type=int, default=3)
    parser.add_argument("--out")
    args = parser.parse_args()

    arms = []
    for text in args.arm:
        name, _, rest = text.partition("=")
        binary, *assignments = rest.split(",")
        env = dict(a.split("=", 1) for a in assignments)
        arms.append((name, binary, env))

    results = {name: [] for name, _, _ in arms}
    workdir = tempfile.mkdtemp(prefix="idle-cpu-")
    for round_index in range(args.rounds):
        # ABBA order: each arm goes first in every other round.
        order = arms if round_index % 2 == 0 else list(reversed(arms))
        for name, binary, env in order:
            r = asyncio.run(one_round(binary, env, args.model, args, workdir, name))
            results[name].append(r)
            idle = " ".join("/".join(f"{v:.1f}" for v in sample) for sample in r["idle"])
            hist = " ".join(f"{v:.0f}" for v in r["history_ms"])
            step = f"{r['step_ms']:.2f}" if r["step_ms"] else "-"
            print(f"round {round_index} {name:>10}: idle cpu ms (20/200/1000) {idle}; "
                  f"step {step} ms; history call {hist} ms", flush=True)

    print()
    for name, _, _ in arms:
        rs = results[name]
        print(f"== {name}")
        for i, window in enumerate(WINDOWS_MS):
            print(f"  cpu ms in {window:4d} ms after a job: "
                  f"{summary([s[i] for r in rs for s in r['idle']])}")
        print(f"  step ms:              {summary([r['step_ms'] for r in rs if r['step_ms']])}")
        print(f"  512-token history ms: {summary([v for r in rs for v in r['history_ms']])}")
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
