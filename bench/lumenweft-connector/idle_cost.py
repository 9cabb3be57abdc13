#!/usr/bin/env python3
"""The idle program's cost: CPU, RSS, threads and wake-ups per second.

  idle_cost.py <program> [seconds] [--player xschedule|fpp|both] [--settle S]
               [--reference mosquitto|none]

Starts the release program (build/release/apps/lumenweft-connector/
lumenweft-connector) twice, once per player: xSchedule configured with its
show folder naming a web port where nothing answers, and FPP with no fppd
(fpp_api_url at http://127.0.0.1:1/api). Neither has a service credential, so
no link runs. Each run settles (default 20 s), then is sampled from /proc
over the window (default 300 s) and stopped.

The reference: an idle daemon measured over the same window, at the same
time, so that a machine whose speed drifts moves both figures alike. By
default Debian's mosquitto (apt-get install mosquitto), listening on a
loopback port with nothing connected; --reference none leaves it out.
Besides CPU and wake-ups, each line gives the run time per wake-up (the
scheduler's exact run time over the context switches), the figure that tells
a cheap wake-up from an expensive one.

Goal: at most 0.2 % CPU, 16 MB RSS and 10 wake-ups per second for both.
"""
import argparse
import os
import shutil
import subprocess
import time

import proc_cost

GOAL_CPU_PERCENT = 0.2
GOAL_RSS_MB = 16.0
GOAL_WAKEUPS = 10.0


def config_for(player, folder):
    media = os.path.join(folder, "media")
    show = os.path.join(folder, "show")
    os.makedirs(media, exist_ok=True)
    os.makedirs(show, exist_ok=True)
    text = "[v2]\n" + proc_cost.service_settings(folder) + f"media_dir = {media}\n"
    if player == "xschedule":
        # xSchedule's web server "runs" on port 1: the status poll is refused.
        with open(os.path.join(show, "xlights.xschedule"), "w") as f:
            f.write('<?xml version="1.0"?>\n<xSchedule>\n<Options WebServerPort="1"/>\n</xSchedule>\n')
        text += f"player = xschedule\nshow_dir = {show}\nmultisync_port = {proc_cost.free_udp_port()}\n"
    else:
        text += "player = fpp\n"
    return text


class Reference:
    """An idle daemon started beside the program and sampled over the same
    window: mosquitto on a loopback port, no client."""

    def __init__(self, folder):
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {proc_cost.free_tcp_port()} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.sampler = proc_cost.Sampler(self.process.pid)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)


def measure(executable, player, seconds, settle, with_reference):
    with proc_cost.temp_folder() as folder:
        program = proc_cost.Program(executable, config_for(player, folder), folder)
        reference = Reference(folder) if with_reference else None
        try:
            sampler = proc_cost.Sampler(program.pid)
            time.sleep(0.5)
            sampler.sample()
            proc_cost.watch(program, sampler, settle)
            sampler.start()
            if reference:
                reference.sampler.start()
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                proc_cost.watch(program, sampler, min(1.0, end - time.monotonic()))
                if reference:
                    reference.sampler.sample()
            return sampler.finish(), reference.sampler.finish() if reference else None
        finally:
            program.stop()
            if reference:
                reference.stop()


def describe(name, r):
    per_wakeup_us = 1e6 * r["run_s"] / r["wakeups"] if r["wakeups"] else 0.0
    return (f"{name:9s} {r['seconds']:.0f} s: cpu {r['cpu_percent']:.3f} % ({r['cpu_s']:.2f} s), "
            f"run {100.0 * r['run_s'] / r['seconds']:.3f} %, rss {r['rss_mb']:.1f} MB, threads {r['threads']} "
            f"(max {r['max_threads']}), wake-ups {r['wakeups_per_s']:.1f}/s, {per_wakeup_us:.0f} us per wake-up")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("seconds", nargs="?", type=float, default=300.0)
    parser.add_argument("--player", choices=["xschedule", "fpp", "both"], default="both")
    parser.add_argument("--settle", type=float, default=20.0)
    parser.add_argument("--reference", choices=["mosquitto", "none"], default="mosquitto")
    args = parser.parse_args()
    with_reference = args.reference == "mosquitto"
    if with_reference and shutil.which("mosquitto") is None:
        proc_cost.fail("mosquitto is not installed (apt-get install mosquitto), or pass --reference none")
    players = ["xschedule", "fpp"] if args.player == "both" else [args.player]
    met = True
    for player in players:
        r, ref = measure(os.path.abspath(args.program), player, args.seconds, args.settle, with_reference)
        ok = r["cpu_percent"] <= GOAL_CPU_PERCENT and r["rss_mb"] <= GOAL_RSS_MB and r["wakeups_per_s"] <= GOAL_WAKEUPS
        met = met and ok
        print(f"{describe(player, r)}  {'goal met' if ok else 'goal missed'}")
        if ref:
            print(describe("mosquitto", ref) + "  (reference, same window)")
    print(f"goal: cpu <= {GOAL_CPU_PERCENT} %, rss <= {GOAL_RSS_MB} MB, wake-ups <= {GOAL_WAKEUPS}/s")
    return 0 if met else 1


if __name__ == "__main__":
    raise SystemExit(main())
