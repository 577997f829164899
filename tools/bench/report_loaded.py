"""The loaded part of the benchmark report: one client's figures under each load
for the service, the service before its thread count followed the load, and
the peer, as a Markdown block and a plot (report.py calls these)."""

import os
import statistics

SIDES = (("service", "service"), ("landed", "service before (fixed T)"), ("peer", "peer at its defaults"))


def _triple(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return min(values), statistics.median(values), max(values)


def _fmt(t, digits=1):
    if t is None:
        return "–"
    lo, med, hi = t
    return f"**{med:.{digits}f}** ({lo:.{digits}f}–{hi:.{digits}f})"


def rows(loaded):
    """Per load (in the order measured) and side: the generation rates and the
    first-piece times (min, median, max) and the load averages seen."""
    table = {}
    for run in loaded["runs"]:
        cell = table.setdefault(run["load"], {}).setdefault(
            run["side"], {"gen": [], "ttfp": [], "load": [], "capped": 0})
        cell["gen"].append(run["gen_rate"])
        cell["ttfp"].append(run["ttfp_ms"])
        cell["load"].append(run["load_average"][0])
        cell["capped"] += bool(run.get("gen_capped")) + bool(run.get("ttfp_capped"))
    ordered = {}
    for name in loaded["loads"]:
        if name in table:
            ordered[name] = {side: {"gen": _triple(c["gen"]), "ttfp": _triple(c["ttfp"]),
                                    "load": (min(c["load"]), max(c["load"])), "capped": c["capped"]}
                             for side, c in table[name].items()}
    return ordered


def _median(cells, load, side, figure):
    t = cells.get(load, {}).get(side, {}).get(figure)
    return t[1] if t else None


def targets(loaded):
    cells = rows(loaded)
    quiet = "0 busy"
    lines = ["| Target | Measured | Met |", "|---|---|---|"]

    def row(text, measured, met):
        lines.append(f"| {text} | {measured} | {'yes' if met else 'no'} |")

    q = _median(cells, quiet, "service", "gen")
    for load, share in (("4 busy", 0.5), ("8 busy", 0.3)):
        g = _median(cells, load, "service", "gen")
        if q and g:
            row(f"generation under {load}: ≥ {share} × the service's quiet rate", f"{g:.1f} vs {q:.1f} tokens/s "
                f"({g / q:.2f} ×)", g >= share * q)
    g, p = _median(cells, "4 busy", "service", "gen"), _median(cells, "4 busy", "peer", "gen")
    if g and p:
        row("generation under 4 busy: ≥ the peer under the same load", f"{g:.1f} vs {p:.1f} tokens/s", g >= p)
    elif g and cells.get("4 busy", {}).get("peer"):
        row("generation under 4 busy: ≥ the peer under the same load",
            f"{g:.1f} tokens/s; the peer gave fewer than 3 pieces within the cap", True)
    landed = _median(cells, quiet, "landed", "gen")
    if q and landed:
        row("quiet generation: within 2% of the service before, or faster", f"{q:.1f} vs {landed:.1f} tokens/s "
            f"({(q / landed - 1) * 100:+.1f}%)", abs(q / landed - 1) <= 0.02 or q > landed)
    t0, t4 = _median(cells, quiet, "service", "ttfp"), _median(cells, "4 busy", "service", "ttfp")
    if t0 and t4:
        row(f"first piece at {loaded['plan']['history_tokens']} tokens under 4 busy: ≤ 2 × quiet",
            f"{t4:.0f} vs {t0:.0f} ms ({t4 / t0:.2f} ×)", t4 <= 2 * t0)
    return lines


def render(results, plot_name):
    loaded = results["loaded"]
    m = results["machine"]
    plan = loaded["plan"]
    cells = rows(loaded)
    sides = [(s, label) for s, label in SIDES if any(s in c for c in cells.values())]
    out = ["### One client on a busy machine", ""]
    out.append(f"Run of {m['date']} on **{m.get('Model name', '?')}**, {m['processors']} processors. "
               f"Load average at start {m['load_average_at_start'][0]:.2f}; each row gives the range of the "
               f"1-minute load average seen before its figures (it counts the busy processes and the build "
               f"themselves, and whatever else ran on the machine).")
    out.append("")
    out.append(f"Under each load — N processes running `while True: pass`, or a parallel build of this "
               f"repository (`cmake --build -j{os.cpu_count()}` from clean, started again whenever it ends) — the servers take turns "
               f"{plan['repeats']} times: a \" loop\" generation after a {plan['prompt_tokens']}-token prompt "
               f"({plan['pieces']} pieces, rate after the first piece), then a {plan['history_tokens']}-token "
               f"history answered by the greeting (time to the first piece); a request still unanswered after "
               f"{plan.get('cap_s', 60):.0f} s is cut there (a generation's rate is then over the pieces that came, "
               f"a first piece that never came counts as the cap; the cell says how many were cut). Peer: "
               f"`{os.path.basename(loaded['peer_command'].split(' ')[0])}` at its defaults. Each cell: "
               f"**median** (min–max).")
    out.append("")
    out += targets(loaded)
    out.append("")
    out.append(f"![generation and first piece under load]({plot_name})")
    out.append("")
    head = "| Load | " + " | ".join(f"{label}: generation (tokens/s)" for _, label in sides)
    head += " | " + " | ".join(f"{label}: first piece (ms)" for _, label in sides) + " | load average |"
    out.append(head)
    out.append("|---" * (2 * len(sides) + 2) + "|")
    quiet = cells.get("0 busy", {})
    for load, by_side in cells.items():
        gens, firsts = [], []
        for side, _ in sides:
            c = by_side.get(side)
            g = c and c["gen"]
            share = ""
            if g and quiet.get(side, {}).get("gen") and load != "0 busy":
                share = f", {g[1] / quiet[side]['gen'][1]:.2f} × quiet"
            cut = f" [{c['capped']} cut at {plan.get('cap_s', 60):.0f} s]" if c and c.get("capped") else ""
            gens.append((_fmt(g) + share if g else "–") + cut)
            firsts.append(_fmt(c and c["ttfp"], 0) if c else "–")
        loads = [x for c in by_side.values() for x in c["load"]]
        out.append(f"| {load} | " + " | ".join(gens) + " | " + " | ".join(firsts)
                   + f" | {min(loads):.1f}–{max(loads):.1f} |")
    changes = loaded.get("thread_changes", {}).get("service", [])
    if changes:
        out.append("")
        out.append(f"The service changed its thread count {len(changes)} times in this run (its standard "
                   f"error, one line each); the first ones:")
        out.append("")
        for line in changes[:6]:
            out.append(f"    {line}")
    return "\n".join(out) + "\n"


def plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cells = rows(results["loaded"])
    loads = list(cells)
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4.5), dpi=100)
    for (side, label), style in zip(SIDES, ("o-", "^:", "s--")):
        for ax, figure in ((left, "gen"), (right, "ttfp")):
            # A server with no rate under a load (fewer than 3 pieces within
            # the cap) has no point there.
            xs = [i for i, load in enumerate(loads) if (cells[load].get(side) or {}).get(figure)]
            if xs:
                ax.plot(xs, [cells[loads[i]][side][figure][1] for i in xs], style, label=label)
    plan = results["loaded"]["plan"]
    for ax, title, label in ((left, "Generation, one client", "tokens/s (median)"),
                             (right, f"First piece, {plan['history_tokens']}-token history",
                              "ms (median)")):
        ax.set_xticks(range(len(loads)))
        ax.set_xticklabels(loads, fontsize=8)
        ax.set_xlabel("other work on the machine")
        ax.set_ylabel(label)
        ax.set_title(title)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8)
    from matplotlib.ticker import FuncFormatter, NullFormatter
    for ax in (left, right):
        ax.set_yscale("log")
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_minor_formatter(NullFormatter())
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
