#!/usr/bin/env python3
"""Two builds of the program side by side: the MultiSync cost per packet of
each, measured at the same time on the same cores.

  multisync_compare.py <program A> <program B> <lw_multisync_feed> [seconds]
                       [--pairs N] [--cpus LIST] [--media]

On a machine whose speed drifts from minute to minute (a virtual machine
shared with others), one run of multisync_cost.py per build cannot show a
change of a few microseconds: the same build gives figures half apart. This
script runs multisync_cost.py for both builds at once, each with its own feed
and fake service, N times (default 4, the first to start alternating), and
prints the run time per packet (schedstat) of each pair, the means and in how
many pairs B was the cheaper. --cpus pins both runs to the same CPUs
(taskset); --media is passed on to multisync_cost.py.
"""
import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PER_PACKET = re.compile(r"per packet:.*?([0-9.]+) us run time")


def start(program, feed, seconds, args):
    command = [sys.executable, os.path.join(HERE, "multisync_cost.py"), os.path.abspath(program),
               os.path.abspath(feed), str(seconds), "--baseline", str(args.baseline)]
    if args.media:
        command.append("--media")
    if args.cpus:
        command = ["taskset", "-c", args.cpus] + command
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def run_time(process, name):
    out, _ = process.communicate()
    match = PER_PACKET.search(out)
    if not match:
        print(f"{name}: no figure; its output:\n{out}", file=sys.stderr)
        sys.exit(1)
    return float(match.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("feed")
    parser.add_argument("seconds", nargs="?", type=int, default=60)
    parser.add_argument("--pairs", type=int, default=4)
    parser.add_argument("--baseline", type=int, default=20, help="seconds without packets per run (default 20)")
    parser.add_argument("--cpus", help="CPU list for taskset, the same for both runs")
    parser.add_argument("--media", action="store_true")
    args = parser.parse_args()

    figures = {"A": [], "B": []}
    for pair in range(args.pairs):
        order = ("A", "B") if pair % 2 == 0 else ("B", "A")
        programs = {"A": args.a, "B": args.b}
        running = {}
        for name in order:
            running[name] = start(programs[name], args.feed, args.seconds, args)
            time.sleep(1)
        got = {name: run_time(running[name], name) for name in order}
        for name in ("A", "B"):
            figures[name].append(got[name])
        print(f"pair {pair + 1} ({order[0]} first): A {got['A']:.1f} us, B {got['B']:.1f} us per packet", flush=True)

    mean_a = sum(figures["A"]) / len(figures["A"])
    mean_b = sum(figures["B"]) / len(figures["B"])
    cheaper = sum(1 for a, b in zip(figures["A"], figures["B"]) if b < a)
    print(f"means: A {mean_a:.1f} us, B {mean_b:.1f} us per packet ({100.0 * (mean_b - mean_a) / mean_a:+.1f} %); "
          f"B cheaper in {cheaper} of {len(figures['A'])} pairs")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
