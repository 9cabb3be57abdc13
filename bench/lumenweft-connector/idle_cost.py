#!/usr/bin/env python3
"""The idle program's cost: CPU, RSS, threads and wake-ups per second.

  idle_cost.py <program> [seconds] [--player xschedule|fpp|both] [--settle S]

Starts the release program (build/release/apps/lumenweft-connector/
lumenweft-connector) twice, once per player: xSchedule configured with its
show folder naming a web port where nothing answers, and FPP with no fppd
(fpp_api_url at http://127.0.0.1:1/api). Neither has a service credential, so
no link runs. Each run settles (default 20 s), then is sampled from /proc
over the window (default 300 s) and stopped.

Goal: at most 0.2 % CPU, 16 MB RSS and 10 wake-ups per second for both.
"""
import argparse
import os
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


def measure(executable, player, seconds, settle):
    with proc_cost.temp_folder() as folder:
        program = proc_cost.Program(executable, config_for(player, folder), folder)
        try:
            sampler = proc_cost.Sampler(program.pid)
            time.sleep(0.5)
            sampler.sample()
            proc_cost.watch(program, sampler, settle)
            sampler.start()
            proc_cost.watch(program, sampler, seconds)
            return sampler.finish()
        finally:
            program.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("seconds", nargs="?", type=float, default=300.0)
    parser.add_argument("--player", choices=["xschedule", "fpp", "both"], default="both")
    parser.add_argument("--settle", type=float, default=20.0)
    args = parser.parse_args()
    players = ["xschedule", "fpp"] if args.player == "both" else [args.player]
    met = True
    for player in players:
        r = measure(os.path.abspath(args.program), player, args.seconds, args.settle)
        ok = r["cpu_percent"] <= GOAL_CPU_PERCENT and r["rss_mb"] <= GOAL_RSS_MB and r["wakeups_per_s"] <= GOAL_WAKEUPS
        met = met and ok
        print(f"{player:9s} {r['seconds']:.0f} s: cpu {r['cpu_percent']:.3f} % ({r['cpu_s']:.2f} s), "
              f"rss {r['rss_mb']:.1f} MB, threads {r['threads']} (max {r['max_threads']}), "
              f"wake-ups {r['wakeups_per_s']:.1f}/s  {'goal met' if ok else 'goal missed'}")
    print(f"goal: cpu <= {GOAL_CPU_PERCENT} %, rss <= {GOAL_RSS_MB} MB, wake-ups <= {GOAL_WAKEUPS}/s")
    return 0 if met else 1


if __name__ == "__main__":
    raise SystemExit(main())
