#!/usr/bin/env python3
"""The program's cached rescan of a large media folder, as a whole process,
beside a stat walk of the same folder as a whole process.

  cached_rescan.py <program> [--files N] [--size BYTES] [--pairs P]
                   [--player xschedule|fpp] [--work DIR] [--baseline PROGRAM] [--syscalls S]

Writes N files (default 50000) of BYTES (default 16384) into one media
folder of a temporary folder (under --work, default the system's), as
first_scan.py does, and removes it all at the end. The release program, as
the player --player (default xschedule), with that folder as its media
folder and one state folder for every run, scans it once (the first scan:
every file hashed, the hash cache written to the state folder) and is
stopped. Then the cache is on disk, and every later start is a cached
rescan: no file is hashed, since every file's size and modification time
match its entry.

After one untimed run of each side (the folder's entries, the program's and
find's pages and libraries all in the kernel's caches for both), P pairs
(default 10), in alternating order (a drift of the machine's speed touches
both sides):
  - the program started again on the same folder and state, timed from the
    spawn to the line "media catalog updated" whose items are N (read from
    its output through a pipe as it is written), then stopped;
  - `find <folder> -printf '%s %T@ %p\\n'` (the size and modification time
    of every file, what a rescan compares with its cache), timed from the
    spawn to its exit, its output sent to /dev/null.
Both are timed the same way by this script, each from the call that starts
it: the program's start-up (libraries, configuration, logging, its other
tasks) counts as find's does. Every pair, the medians and how many pairs
are over 2x are printed with the one-minute load average. The hash cache
must be left as the first scan wrote it (a rescan that hashed or rewrote
it is no cached rescan, and the script says so).

With --syscalls S, one more rescan runs after the pairs under `strace -c
-f`, stopped S seconds after its complete catalogue (what the program does
right after it, the show catalogue as xSchedule, counts too), and one find
under the same strace: the calls of each, in all and per file, and the
stat calls among them (a rescan looks at each file once, as find does).

With --baseline PROGRAM, another build (an earlier one, say) makes its own
first scan into a state folder of its own and is rescanned in every pair
too; the orders rotate among the three, and its column and median follow
the program's: a change measured against what it changed, in one window.

Goal: every pair's program within 2x its find.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

import first_scan
import proc_cost

GOAL_RATIO = 2.0
RUN_LIMIT_S = 300.0


class CatalogueWatch:
    """Takes the program's output lines and notes when the complete
    catalogue (`count` items) was first logged, and how many catalogue
    updates came."""

    def __init__(self, count):
        self.count = count
        self.seen_at = None
        self.updates = 0
        self.largest = 0
        self.done = threading.Event()

    def __call__(self, line, seen):
        items = first_scan.catalogue_items(line)
        if items is None:
            return
        self.updates += 1
        self.largest = max(self.largest, items)
        if items == self.count and self.seen_at is None:
            self.seen_at = seen
            self.done.set()


def program_run(executable, config, folder, count):
    """Seconds from the program's spawn to its complete catalogue, and the
    count of catalogue updates logged by then."""
    watch = CatalogueWatch(count)
    program = proc_cost.Program(executable, config, folder, on_line=watch)
    try:
        deadline = time.monotonic() + RUN_LIMIT_S
        while not watch.done.wait(0.5):
            if not program.alive():
                program.log.flush()
                tail = "".join(open(program.log.name, errors="replace").readlines()[-15:])
                proc_cost.fail(f"the program ended early (status {program.process.returncode}):\n{tail}")
            if time.monotonic() > deadline:
                proc_cost.fail(f"no complete catalogue within {RUN_LIMIT_S:.0f} s "
                               f"(largest logged: {watch.largest} items)")
        return watch.seen_at - program.started, watch.updates
    finally:
        program.stop()


def find_run(media):
    """Seconds of `find` over `media` as a whole process, from its spawn to
    its exit."""
    start = time.monotonic()
    done = subprocess.run(["find", media, "-printf", "%s %T@ %p\\n"], stdout=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        proc_cost.fail(f"find failed with status {done.returncode}")
    return elapsed


def strace_counts(path):
    """{system call: calls} of a `strace -c` summary."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(parts) >= 5 and parts[3].isdigit() and parts[-1] not in ("total",):
                counts[parts[-1]] = int(parts[3])
    return counts


def traced_program_run(executable, config, folder, count, out, after):
    """One cached rescan under `strace -c -f -o out`: the program is stopped
    (SIGTERM to it, which strace then follows out) `after` seconds after its
    complete catalogue, so that what it does right after it counts too.
    {system call: calls}."""
    watch = CatalogueWatch(count)
    program = proc_cost.Program(executable, config, folder, prefix=["strace", "-c", "-f", "-o", out], on_line=watch)
    try:
        if not watch.done.wait(RUN_LIMIT_S):
            proc_cost.fail(f"no complete catalogue under strace within {RUN_LIMIT_S:.0f} s")
        time.sleep(after)
        with open(f"/proc/{program.pid}/task/{program.pid}/children") as f:
            traced = int(f.read().split()[0])
        os.kill(traced, signal.SIGTERM)
        program.process.wait(timeout=60)
    finally:
        program.stop()
    return strace_counts(out)


def traced_find_run(media, out):
    subprocess.run(["strace", "-c", "-f", "-o", out, "find", media, "-printf", "%s %T@ %p\\n"],
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=True)
    return strace_counts(out)


def describe_calls(name, counts, files):
    total = sum(counts.values())
    stats = counts.get("newfstatat", 0) + counts.get("statx", 0) + counts.get("fstat", 0)
    top = ", ".join(f"{call} {n}" for call, n in sorted(counts.items(), key=lambda x: -x[1])[:6])
    return (f"  {name}: {total} calls in all ({total / files:.2f} per file); stat calls {stats} "
            f"({stats / files:.2f} per file); most: {top}")


def cache_stamp(path):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        proc_cost.fail(f"the first scan left no hash cache at {path}")
    return st.st_size, st.st_mtime_ns


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    first_scan.media_arguments(parser)
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--baseline", default=None,
                        help="another build (an earlier one) rescanned in every pair too, with a state of its own")
    parser.add_argument("--syscalls", type=float, default=None, metavar="S",
                        help="after the pairs, count the system calls of one rescan and of one find under strace -c -f "
                             "(the program stopped S seconds after its complete catalogue)")
    args = parser.parse_args()
    if args.syscalls is not None and shutil.which("strace") is None:
        parser.error("--syscalls needs strace (apt-get install strace)")
    executable = os.path.abspath(args.program)
    count = args.files
    # The builds measured: the program, and with --baseline an earlier one
    # beside it, each with a state folder (and hash cache) of its own.
    builds = [("program", executable)] + ([("base", os.path.abspath(args.baseline))] if args.baseline else [])

    with first_scan.work_folder(args.work) as work:
        media = os.path.join(work, "media")
        started = time.monotonic()
        first_scan.write_media(media, count, args.size)
        print(f"{count} files of {args.size} bytes written in {time.monotonic() - started:.1f} s; "
              f"player {args.player}; {os.cpu_count()} cores", flush=True)
        sides = {}
        # The files just written are flushed first: the program's own
        # durable writes at start (its generation) would otherwise wait for
        # this script's writes to reach the disk, which find never does.
        os.sync()
        for name, path in builds:
            folder = os.path.join(work, f"run-{name}")
            os.makedirs(folder)
            config = proc_cost.player_config(args.player, folder, media)
            cache = os.path.join(folder, "state", "hash_cache.json")
            seconds, updates = program_run(path, config, folder, count)
            os.sync()
            stamp = cache_stamp(cache)
            print(f"{name}: first scan {seconds:.2f} s ({updates} catalogue updates); hash cache "
                  f"{stamp[0] / 1e6:.1f} MB", flush=True)
            sides[name] = {"path": path, "config": config, "folder": folder, "cache": cache, "stamp": stamp,
                           "seconds": [], "ratios": []}

        def rescan(name):
            side = sides[name]
            seconds, updates = program_run(side["path"], side["config"], side["folder"], count)
            if cache_stamp(side["cache"]) != side["stamp"]:
                proc_cost.fail(f"{name}: the rescan rewrote the hash cache: it was no cached rescan")
            return seconds, updates

        find_run(media)
        for name in sides:
            rescan(name)
        header = f"{'pair':>4} {'order':>13} {'load':>5} {'program s':>9} {'find s':>7} {'ratio':>6} {'updates':>7}"
        if args.baseline:
            header += f" | {'base s':>7} {'ratio':>6}"
        print(header, flush=True)
        finds = []
        for pair in range(args.pairs):
            load = first_scan.load_average()
            # Alternating orders: a drift of the machine's speed touches every side.
            order = ["find", *sides] if pair % 2 == 0 else [*sides, "find"]
            if args.baseline and pair % 4 >= 2:
                order = [("base" if o == "program" else "program" if o == "base" else o) for o in order]
            measured = {}
            for what in order:
                measured[what] = find_run(media) if what == "find" else rescan(what)
            walk = measured["find"]
            finds.append(walk)
            line = f"{pair + 1:4d} {' > '.join(o[0] for o in order):>13} {load:5.2f}"
            for name in sides:
                seconds, updates = measured[name]
                ratio = seconds / walk
                sides[name]["seconds"].append(seconds)
                sides[name]["ratios"].append(ratio)
                if name == "program":
                    line += f" {seconds:9.3f} {walk:7.3f} {ratio:6.2f} {updates:7d}"
                else:
                    line += f" | {seconds:7.3f} {ratio:6.2f}"
            if sides["program"]["ratios"][-1] > GOAL_RATIO:
                line += "  over"
            print(line, flush=True)
        if args.syscalls is not None:
            print(f"system calls of one run each (strace -c -f; the program to its exit, stopped "
                  f"{args.syscalls:g} s after its complete catalogue):", flush=True)
            for name, side in sides.items():
                calls = traced_program_run(side["path"], side["config"], side["folder"], count,
                                           os.path.join(work, f"{name}.strace"), args.syscalls)
                if cache_stamp(side["cache"]) != side["stamp"]:
                    proc_cost.fail(f"{name}: the traced rescan rewrote the hash cache: it was no cached rescan")
                print(describe_calls(name, calls, count), flush=True)
            print(describe_calls("find", traced_find_run(media, os.path.join(work, "find.strace")), count), flush=True)
        for name, side in sides.items():
            ratios = side["ratios"]
            over = sum(1 for r in ratios if r > GOAL_RATIO)
            print(f"{name}: median {statistics.median(side['seconds']):.3f} s against find's "
                  f"{statistics.median(finds):.3f} s, ratio {statistics.median(ratios):.2f} "
                  f"({min(ratios):.2f}-{max(ratios):.2f}); pairs over {GOAL_RATIO:g}x: {over} of {args.pairs}",
                  flush=True)
        over = sum(1 for r in sides["program"]["ratios"] if r > GOAL_RATIO)
        print(f"goal: every pair of the program within {GOAL_RATIO:g}x find ({over} over); "
              f"load now {first_scan.load_average():.2f}")
    return 0 if over == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
