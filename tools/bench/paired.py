"""The service and the peer up together, single requests alternating between them.

On a shared host, blocks of one server at a time meet a burst of other work in
one block and not in the other. Here both servers stay up (the 7B model twice
fits in 24 GiB when nothing else runs) and every round asks each of them once,
the order swapped from one round to the next, so that both meet the same
minutes; the figure that counts is the median of the rounds' ratios. Each
request is a " loop" answer after a history of each size, on a new session
(the peer with its prompt cache off); with --clients N, also N clients at once
on each (the peer started with -np N). The servers are the ones
tools/bench/run.sh builds into build-bench/. The clients run in this
script's process, wherever it may run: with --cpus, start it under the same
`taskset -c LIST` to have them share the servers' processors, as an editor
on the same machine does; the report says where they ran.

usage: paired.py --service BIN --peer BIN --model FILE --out DIR [--rounds 6] [--sizes 512,2048]
                 [--pieces 48] [--clients N] [--client-pieces 32] [--cpus LIST]
                 [--peer-threads N] [--service-env NAME=VALUE ...]

Writes DIR/results.json and DIR/report.md and prints the report.
"""

import argparse
import asyncio
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench  # noqa: E402
import clients  # noqa: E402
import processes  # noqa: E402
from processes import Peer, Service  # noqa: E402


def load():
    return os.getloadavg()[0]


def parse():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--service", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--sizes", default="512,2048")
    parser.add_argument("--pieces", type=int, default=48)
    parser.add_argument("--clients", type=int, default=0)
    parser.add_argument("--client-pieces", type=int, default=32)
    parser.add_argument("--cpus", help="run both under taskset -c LIST")
    parser.add_argument("--peer-threads", type=int,
                        help="the peer's -t (default: its own, or one per processor of --cpus)")
    parser.add_argument("--service-env", action="append", default=[], metavar="NAME=VALUE")
    args = parser.parse_args()
    args.sizes = [int(size) for size in args.sizes.split(",") if size]
    # The servers run in the output directory.
    for name in ("service", "peer", "model", "out"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    return args


class Sides:
    """The two servers and how one request or N clients at once are made on each."""

    def __init__(self, args, workdir):
        env = dict(item.split("=", 1) for item in args.service_env)
        peer_args = []
        threads = args.peer_threads
        if threads is None and args.cpus:
            threads = len(processes.cpu_list_members(args.cpus))
        if threads is not None:
            peer_args = ["-t", str(threads)]
        self.peer_threads = threads
        self.service = Service(args.service, args.model, workdir, env=env, cpus=args.cpus,
                               name="paired-service", stamp_stderr=True)
        try:
            self.peer = Peer(args.peer, args.model, workdir, slots=args.clients or None,
                             name="paired-peer", cpus=args.cpus, extra_args=peer_args)
        except BaseException:
            self.service.stop()
            raise
        self.pieces = args.pieces
        self.session = 0

    def stop(self):
        self.service.stop()
        self.peer.stop()

    async def service_once(self, prompt, pieces):
        self.session += 1
        async with clients.ServiceSocket(self.service.port) as socket:
            return await socket.ask(prompt, f"paired-{os.getpid()}-{self.session}", max_pieces=pieces)

    async def peer_once(self, prompt, pieces):
        return await clients.peer_completion(self.peer.port, prompt, pieces, False)

    async def once(self, who, prompt, pieces):
        return await (self.service_once if who == "service" else self.peer_once)(prompt, pieces)

    async def many(self, who, level, pieces):
        server = self.service if who == "service" else self.peer
        return await bench.many_clients(level, lambda i: self.once(who, bench.LOOP_PROMPT, pieces),
                                        server.memory)


def median_ratio(pairs):
    ratios = [s / p for s, p in pairs if s and p]
    if not ratios:
        return None
    return {"median": statistics.median(ratios), "min": min(ratios), "max": max(ratios)}


def summarise(results):
    summary = []
    for size in results["sizes"]:
        rows = [r for r in results["requests"] if r["size"] == size]
        by_round = {}
        for row in rows:
            by_round.setdefault(row["round"], {})[row["who"]] = row
        pairs = [v for v in by_round.values() if "service" in v and "peer" in v]
        entry = {"size": size}
        for key in ("rate", "ttfp_ms"):
            entry[key] = {who: statistics.median(p[who][key] for p in pairs) for who in ("service", "peer")}
            entry[key + "_ratio"] = median_ratio([(p["service"][key], p["peer"][key]) for p in pairs])
        summary.append(entry)
    if results["clients_runs"]:
        pairs = {}
        for row in results["clients_runs"]:
            pairs.setdefault(row["round"], {})[row["who"]] = row["total_rate"]
        pairs = [v for v in pairs.values() if len(v) == 2]
        summary.append({"clients": results["clients"],
                        "total_rate": {who: statistics.median(p[who] for p in pairs)
                                       for who in ("service", "peer")},
                        "total_rate_ratio": median_ratio([(p["service"], p["peer"]) for p in pairs])})
    return summary


def report(results):
    def ratio(r):
        return f"{r['median']:.2f} ({r['min']:.2f}–{r['max']:.2f})" if r else "–"

    lines = [f"Paired run of {results['started']}: {results['machine']['cpu']} "
             f"({results['machine']['instruction_set']}), "
             f"{results['machine']['processors']} processors; cpus {results['cpus'] or 'all'}; "
             f"client on cpus {results.get('client_cpus') or 'all'}; "
             f"peer threads {results['peer_threads'] or 'its default'}; {results['rounds']} rounds; "
             f"load average {results['load_at_start']:.2f} at the start, {results['load_at_end']:.2f} at the end.",
             "",
             "| | service | peer | service / peer, median of rounds (min–max) |",
             "|---|---|---|---|"]
    for entry in results["summary"]:
        if "size" in entry:
            size = entry["size"]
            lines.append(f"| generation after {size} tokens (tokens/s) | {entry['rate']['service']:.2f} | "
                         f"{entry['rate']['peer']:.2f} | {ratio(entry['rate_ratio'])} |")
            lines.append(f"| first piece at {size} tokens (ms) | {entry['ttfp_ms']['service']:.0f} | "
                         f"{entry['ttfp_ms']['peer']:.0f} | {ratio(entry['ttfp_ms_ratio'])} |")
        else:
            lines.append(f"| {entry['clients']} clients at once (tokens/s in all) | "
                         f"{entry['total_rate']['service']:.2f} | {entry['total_rate']['peer']:.2f} | "
                         f"{ratio(entry['total_rate_ratio'])} |")
    return "\n".join(lines) + "\n"


def main():
    args = parse()
    os.makedirs(args.out, exist_ok=True)
    machine = bench.machine_info()
    results = {"started": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
               "machine": {"cpu": machine.get("Model name"), "instruction_set": machine.get("Flags"),
                           "processors": machine.get("processors")},
               "cpus": args.cpus, "client_cpus": processes.cpu_list_text(os.sched_getaffinity(0)),
               "rounds": args.rounds, "sizes": args.sizes, "pieces": args.pieces,
               "clients": args.clients, "service_env": args.service_env, "load_at_start": load(),
               "requests": [], "clients_runs": []}
    sides = Sides(args, args.out)
    results["peer_threads"] = sides.peer_threads
    try:
        for who in ("service", "peer"):
            reply = asyncio.run(sides.once(who, "hi", 8))
            if reply.text != bench.GREETING:
                raise RuntimeError(f"{who} answered {reply.text!r} to 'hi'")
        variant = 1000
        for round_ in range(args.rounds):
            order = ("service", "peer") if round_ % 2 == 0 else ("peer", "service")
            for size in args.sizes:
                for who in order:
                    variant += 1
                    reply = asyncio.run(sides.once(who, bench.loop_prompt(size, variant), args.pieces))
                    if reply.ttfp_ms is None or reply.rate() is None:
                        raise RuntimeError(f"{who} gave {len(reply.pieces)} pieces after {size} tokens")
                    results["requests"].append({"round": round_, "size": size, "who": who,
                                                "ttfp_ms": reply.ttfp_ms, "rate": reply.rate(),
                                                "load": load()})
                    bench.log(f"round {round_ + 1}, {size} tokens, {who}: first piece "
                              f"{reply.ttfp_ms:.0f} ms, {reply.rate():.2f} tokens/s (load {load():.2f})")
                    bench.settle()
            if args.clients:
                for who in order:
                    figures = asyncio.run(sides.many(who, args.clients, args.client_pieces))
                    results["clients_runs"].append({"round": round_, "who": who, "load": load(), **figures})
                    bench.log(f"round {round_ + 1}, {args.clients} clients, {who}: "
                              f"{figures['total_rate']:.2f} tokens/s in all (load {load():.2f})")
                    bench.settle()
    finally:
        sides.stop()
    results["load_at_end"] = load()
    results["summary"] = summarise(results)
    text = report(results)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
