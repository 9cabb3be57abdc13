#!/usr/bin/env python3
"""The cost of one MultiSync packet in the running program, with the link
active: CPU time and wake-ups per packet.

  multisync_cost.py <program> <lw_multisync_feed> [seconds] [--rate N] [--media]

lw_multisync_feed (built with -DLW_BUILD_BENCH=ON) writes a show, hosts the
fake service on 127.0.0.1 and plays the master: sync packets to 127.0.0.1 at
--rate per second (default 100), of the sequence (the program then looks up
its sequence file on every packet) or, with --media, of the media itself.
The release program runs as xSchedule with a static credential for the fake
service; every other service address is http://127.0.0.1:1. Once the link
has announced the song and the service has declared it ready, the program
is sampled from /proc while the feed plays for the window (default 600 s); a
window as long without packets, taken just before, is subtracted, so the
figures are those of the packets alone.

Goal: at most 50 us of CPU and 3 wake-ups per packet.

With --floor (the lw_wake_floor_receiver of the same build), the floor
receiver runs in the same window, sent datagrams at the same rate: it only
waits in epoll_wait(), receives until EAGAIN and makes one stat() of the
show's sequence file per datagram, as the program must. Its figure is
printed beside the program's, with their ratio (goal: at most 1.5x): on a
machine whose speed drifts, only a floor measured in the same minutes tells
what the program adds. A second receiver runs beside it: the same datagrams
and stat() received by a Boost.Asio coroutine on a strand, as the program's
tasks run, doing nothing else: what the runtime alone adds to the floor.
"""
import argparse
import os
import subprocess
import time

import proc_cost
import wake_floor

GOAL_CPU_US = 50.0
GOAL_WAKEUPS = 3.0
GOAL_FLOOR_RATIO = 1.5


def expect(feed, word):
    return proc_cost.expect_line(feed.stdout, word)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("feed")
    parser.add_argument("seconds", nargs="?", type=int, default=600)
    parser.add_argument("--rate", type=int, default=100)
    parser.add_argument("--media", action="store_true",
                        help="the master sends the media's packets instead of the sequence's")
    parser.add_argument("--baseline", type=int, default=0,
                        help="seconds of the window without packets (default: a sixth of the window, at least 30)")
    parser.add_argument("--floor", metavar="RECEIVER",
                        help="lw_wake_floor_receiver, run in the same window as the floor under the program")
    args = parser.parse_args()
    baseline_s = args.baseline or max(30, args.seconds // 6)

    with proc_cost.temp_folder() as folder:
        feed_args = [os.path.abspath(args.feed), folder, str(args.rate), str(args.seconds)]
        if args.media:
            feed_args.append("--media")
        feed = subprocess.Popen(feed_args,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        program = None
        floors = {}
        floor_costs = {}
        try:
            session_base = expect(feed, "service")
            expect(feed, "media")
            port = proc_cost.free_udp_port()
            config = proc_cost.multisync_config(folder, port, session_base)
            program = proc_cost.Program(os.path.abspath(args.program), config, folder)
            feed.stdin.write(f"port {port}\n")
            feed.stdin.flush()
            expect(feed, "linked")
            time.sleep(5)  # the readiness reaches the tracker; the start-up work ends

            idle = proc_cost.Sampler(program.pid)
            idle.start()
            proc_cost.watch(program, idle, baseline_s)
            quiet = idle.finish()

            if args.floor:
                sequence = os.path.join(folder, "show", "test.fseq")
                for mode in ("epoll", "asio"):
                    floors[mode] = wake_floor.Floor(os.path.abspath(args.floor), mode, args.rate, sequence)
            busy = proc_cost.Sampler(program.pid)
            feed.stdin.write("go\n")
            feed.stdin.flush()
            expect(feed, "playing")
            busy.start()
            load_at_start = os.getloadavg()[0]
            for floor in floors.values():
                floor.start()
            done = feed.stdout.readline().split()  # "sent N frames M", when the feed is done
            played = busy.finish()
            load_at_end = os.getloadavg()[0]
            for mode in list(floors):
                floor_costs[mode] = floors.pop(mode).finish()
            if len(done) != 4 or done[0] != "sent":
                proc_cost.fail(f"lw_multisync_feed said {' '.join(done)!r}")
            packets, frames = int(done[1]), int(done[3])
        finally:
            for floor in floors.values():
                floor.finish()
            if program is not None:
                program.stop()
            feed.stdin.close()
            feed.wait(timeout=30)

    scale = played["seconds"] / quiet["seconds"]
    cpu_us = (played["cpu_s"] - quiet["cpu_s"] * scale) * 1e6 / packets
    run_us = (played["run_s"] - quiet["run_s"] * scale) * 1e6 / packets
    wakeups = (played["wakeups"] - quiet["wakeups"] * scale) / packets
    ok = cpu_us <= GOAL_CPU_US and wakeups <= GOAL_WAKEUPS and frames > 0
    print(f"{packets} packets at {args.rate}/s over {played['seconds']:.0f} s, {frames} frames at the service")
    print(f"machine load (1-minute average): {load_at_start:.1f} at the start, {load_at_end:.1f} at the end, "
          f"{os.cpu_count()} CPUs")
    print(f"with packets: cpu {played['cpu_percent']:.2f} %, {played['wakeups_per_s']:.1f} wake-ups/s, "
          f"rss {played['rss_mb']:.1f} MB, threads {played['threads']}")
    print(f"without:      cpu {quiet['cpu_percent']:.2f} %, {quiet['wakeups_per_s']:.1f} wake-ups/s "
          f"(over {quiet['seconds']:.0f} s)")
    print(f"per packet:   {cpu_us:.1f} us of CPU (stat), {run_us:.1f} us run time (schedstat), "
          f"{wakeups:.2f} wake-ups  {'goal met' if ok else 'goal missed'}")
    print(f"goal: <= {GOAL_CPU_US} us of CPU and <= {GOAL_WAKEUPS} wake-ups per packet")
    if floor_costs:
        floor, runtime = floor_costs["epoll"], floor_costs["asio"]
        for label, cost in (("floor:", floor), ("asio alone:", runtime)):
            print(f"{label:13s} {cost['cpu_us']:.1f} us of CPU (stat), {cost['run_us']:.1f} us run time "
                  f"(schedstat), {cost['wakeups']:.2f} wake-ups per datagram "
                  f"({'epoll' if cost is floor else 'an Asio coroutine on a strand'} + stat, "
                  f"{cost['packets']} datagrams in the same window)")
        ratio = run_us / floor["run_us"]
        print(f"run time per packet: {ratio:.2f}x the floor  "
              f"{'goal met' if ratio <= GOAL_FLOOR_RATIO else 'goal missed'} (<= {GOAL_FLOOR_RATIO}x); "
              f"Asio alone: {runtime['run_us'] / floor['run_us']:.2f}x the floor")
        ok = ok and ratio <= GOAL_FLOOR_RATIO
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
