#!/usr/bin/env python3
"""The idle program's cost on a busy machine: CPU, wake-ups per second and run
time per wake-up, beside an idle mosquitto in the same window.

  idle_cost.py <program> [seconds] [--rounds N] [--settle S] [--load N]
               [--cpu C] [--player xschedule|fpp|both] [--reference mosquitto|none]
               [--floor lw_idle_floor|none]

Each round starts, at the same time, the release program (build/release/apps/
lumenweft-connector/lumenweft-connector) once per player: xSchedule
configured with its show folder naming a web port where nothing answers, and
FPP with no fppd (fpp_api_url at http://127.0.0.1:1/api); neither has a
service credential, so no link runs. Beside them runs the reference, Debian's
mosquitto (apt-get install mosquitto) listening on a loopback port with
nothing connected: an idle daemon measured over the same window, so that a
machine whose speed drifts moves every figure alike. Without mosquitto the
script says so and measures the program alone (--reference none does that on
purpose). Everything settles (default 20 s), is sampled from /proc over the
window (default 180 s) and is stopped; three rounds by default.

The load: the script starts --load (default and at least 4) busy processes of
its own, each pinned to one of the cores other than --cpu (default 0), where
the measured processes are pinned, among the CPUs the script itself may run
on (start it under `taskset -c 2-7` to keep cores 0 and 1 out of the window),
so that every measured wake-up finds the rest of the machine busy, as on a
user's box running other work. The load
average (which includes other users of the machine) is printed with each
round.

Per process: CPU (user + system ticks over the window), wake-ups per second
(context switches of every thread) and run time per wake-up (the scheduler's
exact run time over the context switches, the figure that tells a cheap
wake-up from an expensive one), with the ratios to mosquitto's.

The floors: lw_idle_floor (built with -DLW_BUILD_BENCH=ON, found beside
the program's build as build/release/bench/lumenweft-connector/lw_idle_floor)
runs in the same window three times. Twice it wakes every 500 ms, the
program's poll of an absent player, and does nothing else: in epoll_wait()
on a timerfd ("floor c") and on an Asio timer in a coroutine ("floor
asio"). A wake-up of a thread that sleeps that long finds its caches cold,
so these are the floors under the program's figure. The third wakes in
epoll_wait() every 100 ms, mosquitto's rate, and does nothing ("c at 100
ms"): the floor under the reference's figure, which shows what the
reference's ten wake-ups a second save it per wake-up.

Goal, for both players: at most 0.2 % CPU and at most 2x mosquitto's run time
per wake-up.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

import proc_cost

GOAL_CPU_PERCENT = 0.2
GOAL_PER_WAKEUP_RATIO = 2.0
MIN_LOAD = 4
# The program's poll of an absent player, the period of the floors' wake-ups.
FLOOR_PERIOD_MS = 500
# mosquitto's own wake-up period while idle.
REFERENCE_PERIOD_MS = 100
# name: (period in ms, mode of lw_idle_floor)
FLOORS = {
    "floor c": (FLOOR_PERIOD_MS, "c"),
    "floor asio": (FLOOR_PERIOD_MS, "asio"),
    "c at 100 ms": (REFERENCE_PERIOD_MS, "c"),
}


def config_for(player, folder):
    media = os.path.join(folder, "media")
    os.makedirs(media, exist_ok=True)
    return proc_cost.player_config(player, folder, media)


class Load:
    """Busy processes, one per listed CPU, until stop()."""

    def __init__(self, cpus):
        self.processes = []
        for cpu in cpus:
            p = subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL)
            os.sched_setaffinity(p.pid, {cpu})
            self.processes.append(p)

    def stop(self):
        for p in self.processes:
            p.kill()
        for p in self.processes:
            p.wait()


class Floor:
    """lw_idle_floor as one of FLOORS."""

    def __init__(self, executable, name, prefix):
        period_ms, mode = FLOORS[name]
        self.process = subprocess.Popen([*prefix, executable, str(period_ms), mode], stdin=subprocess.DEVNULL)
        self.sampler = proc_cost.Sampler(self.process.pid)

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        self.process.kill()
        self.process.wait()


class Reference:
    """mosquitto on a loopback port, no client."""

    def __init__(self, folder, prefix):
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {proc_cost.free_tcp_port()} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.process = subprocess.Popen([*prefix, "mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.sampler = proc_cost.Sampler(self.process.pid)

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)


def one_round(executable, players, seconds, settle, with_reference, prefix, floor=None):
    """{name: figures} of one window, every process started at once."""
    folders = {name: proc_cost.temp_folder() for name in players + (["mosquitto"] if with_reference else [])}
    running = {}
    try:
        for player in players:
            program = proc_cost.Program(executable, config_for(player, folders[player].name), folders[player].name,
                                        prefix=prefix)
            running[player] = (program, proc_cost.Sampler(program.pid))
        if with_reference:
            reference = Reference(folders["mosquitto"].name, prefix)
            running["mosquitto"] = (reference, reference.sampler)
        if floor:
            for name in FLOORS:
                process = Floor(floor, name, prefix)
                running[name] = (process, process.sampler)
                # Processes on one CPU woken at the same instant run one
                # after the other, each meeting what the ones before it left
                # in the caches, so that their figures depend on their order
                # (one floor measured here cost from 200 to 480 us per
                # wake-up with the others started at once beside it): the
                # floors' periods start apart, so that their wake-ups do not
                # come together.
                time.sleep(FLOOR_PERIOD_MS / 1000 / (len(FLOORS) + 1))

        def sample_all(until):
            while time.monotonic() < until:
                time.sleep(min(1.0, max(0.0, until - time.monotonic())))
                for name, (process, sampler) in running.items():
                    if not process.alive():
                        raise RuntimeError(f"{name} ended early")
                    sampler.sample()

        sample_all(time.monotonic() + settle)
        for _, sampler in running.values():
            sampler.start()
        sample_all(time.monotonic() + seconds)
        return {name: sampler.finish() for name, (_, sampler) in running.items()}
    finally:
        for process, _ in running.values():
            process.stop()
        for folder in folders.values():
            folder.cleanup()


def per_wakeup_us(r):
    return 1e6 * r["run_s"] / r["wakeups"] if r["wakeups"] else 0.0


def summary_line(results, name):
    """`name`'s CPU, wake-ups and run time per wake-up over the rounds:
    median and range."""
    cpu = [r[name]["cpu_percent"] for r in results]
    wakes = [r[name]["wakeups_per_s"] for r in results]
    per = [per_wakeup_us(r[name]) for r in results]
    return (f"  {name:11s} cpu {statistics.median(cpu):.3f} % ({min(cpu):.3f}-{max(cpu):.3f}), "
            f"wake-ups {statistics.median(wakes):.1f}/s, per wake-up {statistics.median(per):.0f} us "
            f"({min(per):.0f}-{max(per):.0f})")


def per_wakeup_ratios(results, name):
    """`name`'s run time per wake-up over mosquitto's, one per round that
    measured mosquitto's."""
    return [per_wakeup_us(r[name]) / per_wakeup_us(r["mosquitto"]) for r in results if per_wakeup_us(r["mosquitto"])]


def describe(name, r, ref, floor=None):
    line = (f"  {name:11s} cpu {r['cpu_percent']:.3f} %, wake-ups {r['wakeups_per_s']:.1f}/s, "
            f"{per_wakeup_us(r):.0f} us run time per wake-up, rss {r['rss_mb']:.1f} MB, threads {r['threads']}")
    if ref is not None and r is not ref:
        cpu_ratio = r["cpu_percent"] / ref["cpu_percent"] if ref["cpu_percent"] else float("inf")
        wake_ratio = per_wakeup_us(r) / per_wakeup_us(ref) if per_wakeup_us(ref) else float("inf")
        line += f"; to mosquitto: cpu {cpu_ratio:.2f}x, per wake-up {wake_ratio:.2f}x"
    if floor is not None and r is not floor:
        line += f", to floor asio {per_wakeup_us(r) / per_wakeup_us(floor):.2f}x" if per_wakeup_us(floor) else ""
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("seconds", nargs="?", type=float, default=180.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=20.0)
    parser.add_argument("--load", type=int, default=MIN_LOAD, help=f"busy processes (at least {MIN_LOAD})")
    parser.add_argument("--cpu", type=int, default=0, help="the CPU of the measured processes")
    parser.add_argument("--player", choices=["xschedule", "fpp", "both"], default="both")
    parser.add_argument("--reference", choices=["mosquitto", "none"], default="mosquitto")
    parser.add_argument("--floor", default=None,
                        help="lw_idle_floor (default: beside the program's build), or none")
    args = parser.parse_args()

    with_reference = args.reference == "mosquitto"
    if with_reference and shutil.which("mosquitto") is None:
        print("mosquitto is not installed (apt-get install mosquitto): measuring the program alone, no reference")
        with_reference = False
    cpus = sorted(os.sched_getaffinity(0))
    if args.cpu not in cpus or len(cpus) < 2:
        proc_cost.fail(f"--cpu {args.cpu} is not one of this process's CPUs {cpus}, or there is no other CPU")
    others = [c for c in cpus if c != args.cpu]
    load_cpus = [others[i % len(others)] for i in range(max(MIN_LOAD, args.load))]
    players = ["xschedule", "fpp"] if args.player == "both" else [args.player]
    prefix = ["taskset", "-c", str(args.cpu)]
    executable = os.path.abspath(args.program)
    floor = args.floor or os.path.join(os.path.dirname(executable), "..", "..", "bench", "lumenweft-connector",
                                       "lw_idle_floor")
    if args.floor == "none":
        floor = None
    elif not os.access(floor, os.X_OK):
        print(f"{floor} is not built (make bench): no floor measured")
        floor = None
    extras = (["mosquitto"] if with_reference else []) + (list(FLOORS) if floor else [])

    load = Load(load_cpus)
    print(f"load: {len(load_cpus)} busy processes on CPUs {sorted(set(load_cpus))}; measured processes on CPU "
          f"{args.cpu}; {args.rounds} rounds of {args.seconds:.0f} s after {args.settle:.0f} s to settle")
    results = []
    try:
        for round_number in range(1, args.rounds + 1):
            before = os.getloadavg()[0]
            r = one_round(executable, players, args.seconds, args.settle, with_reference, prefix, floor)
            ref = r.get("mosquitto")
            print(f"round {round_number}: load average {before:.2f} -> {os.getloadavg()[0]:.2f} "
                  f"on {os.cpu_count()} CPUs")
            for name in players + extras:
                print(describe(name, r[name], ref, r.get("floor asio")))
            sys.stdout.flush()
            results.append(r)
    finally:
        load.stop()

    met = True
    print(f"summary over {len(results)} rounds (median, range):")
    for player in players:
        cpu = [r[player]["cpu_percent"] for r in results]
        line = summary_line(results, player)
        ok = statistics.median(cpu) <= GOAL_CPU_PERCENT
        if with_reference:
            ratios = per_wakeup_ratios(results, player)
            cpu_ratios = [r[player]["cpu_percent"] / r["mosquitto"]["cpu_percent"] for r in results
                          if r["mosquitto"]["cpu_percent"]]
            if ratios:
                line += (f"; per wake-up to mosquitto {statistics.median(ratios):.2f}x "
                         f"({min(ratios):.2f}-{max(ratios):.2f})")
                ok = ok and statistics.median(ratios) <= GOAL_PER_WAKEUP_RATIO
            if cpu_ratios:
                line += f", cpu {statistics.median(cpu_ratios):.2f}x ({min(cpu_ratios):.2f}-{max(cpu_ratios):.2f})"
        met = met and ok
        print(line + ("  goal met" if ok else "  goal missed"))
    for name in extras:
        role = "reference" if name == "mosquitto" else "floor"
        line = summary_line(results, name)
        # A floor's own ratio: what a process that does nothing but wake at
        # that rate reaches against the goal.
        ratios = per_wakeup_ratios(results, name) if with_reference and name != "mosquitto" else []
        if ratios:
            line += f"; to mosquitto {statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f})"
        print(line + f"  ({role}, same windows)")
    print(f"goal: cpu <= {GOAL_CPU_PERCENT} % and run time per wake-up <= {GOAL_PER_WAKEUP_RATIO}x mosquitto's, "
          f"for both players")
    return 0 if met else 1


if __name__ == "__main__":
    raise SystemExit(main())
