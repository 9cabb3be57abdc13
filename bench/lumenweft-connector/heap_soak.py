#!/usr/bin/env python3
"""A soak of the whole program that shows whether its memory levels off or
keeps growing: plays at 100 packets per second with a reconnect of the link
after each play, and the page polled every second.

  heap_soak.py <program> <lw_multisync_feed> [minutes] [--play S] [--gap S]
               [--heaptrack FILE] [--block S]

lw_multisync_feed hosts the fake service on 127.0.0.1 and plays the master
(--cycle, --drop: plays of --play seconds, default 100, then a stop, a dropped
connection and --gap seconds, default 20, of silence). The release program
runs as xSchedule with a static credential for the fake service; every other
service address is http://127.0.0.1:1. GET /api/status is asked of the page
once a second.

Every --block seconds (default 300) it prints the program's private memory
(Private_Dirty of /proc/<pid>/smaps_rollup: its heap, stacks and other
anonymous memory; Private_Clean is left out, since it counts the program's
own code pages only when no other process maps the same file), RSS, threads
and open descriptors, and the growth per hour over the blocks so far after the
first (the start-up is left out). With --heaptrack FILE the program runs
under heaptrack, writing FILE (heaptrack_print FILE.zst -M massif.out gives
the heap over time, -l the allocations never freed).
"""
import argparse
import os
import signal
import subprocess
import time
import urllib.request

import proc_cost


def private_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def program_below(config_path, wait_s=30):
    """The pid of the process whose command line names `config_path` and
    whose executable is the program (not the wrapper's shell)."""
    end = time.monotonic() + wait_s
    while time.monotonic() < end:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                cmdline = open(f"/proc/{entry}/cmdline", "rb").read().split(b"\0")
                exe = os.path.basename(os.readlink(f"/proc/{entry}/exe"))
            except OSError:
                continue
            if exe.startswith("lumenweft") and config_path.encode() in cmdline:
                return int(entry)
        time.sleep(0.2)
    raise RuntimeError("the program did not start")


def web_port(config_text):
    for line in config_text.splitlines():
        if line.startswith("web_port = "):
            return int(line.split("=")[1])
    raise RuntimeError("no web_port in the configuration")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("feed")
    parser.add_argument("minutes", nargs="?", type=int, default=40)
    parser.add_argument("--play", type=int, default=100)
    parser.add_argument("--gap", type=int, default=20)
    parser.add_argument("--block", type=int, default=300)
    parser.add_argument("--heaptrack", help="run the program under heaptrack, writing this file")
    args = parser.parse_args()
    seconds = args.minutes * 60

    with proc_cost.temp_folder() as folder:
        feed = subprocess.Popen([os.path.abspath(args.feed), folder, "100", str(seconds + 60), "--cycle",
                                 str(args.play), str(args.gap), "--drop"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        program = None
        pid = None
        try:
            session_base = proc_cost.expect_line(feed.stdout, "service")
            proc_cost.expect_line(feed.stdout, "media")
            port = proc_cost.free_udp_port()
            config = proc_cost.multisync_config(folder, port, session_base)
            prefix = ["heaptrack", "-o", os.path.abspath(args.heaptrack)] if args.heaptrack else []
            program = proc_cost.Program(os.path.abspath(args.program), config, folder, prefix=prefix)
            feed.stdin.write(f"port {port}\n")
            feed.stdin.flush()
            proc_cost.expect_line(feed.stdout, "linked")
            feed.stdin.write("go\n")
            feed.stdin.flush()
            proc_cost.expect_line(feed.stdout, "playing")
            pid = program.pid
            if args.heaptrack:  # the program runs below heaptrack's script
                pid = program_below(program.config_path)
            url = f"http://127.0.0.1:{web_port(config)}/api/status"
            start = time.monotonic()
            next_block = start + args.block
            polls = failed = 0
            blocks = []
            print(f"{'min':>5} {'private MB':>10} {'rss MB':>7} {'threads':>7} {'fds':>4} {'polls':>6} {'failed':>6}",
                  flush=True)
            while time.monotonic() - start < seconds:
                if not program.alive():
                    proc_cost.fail("the program ended early")
                try:
                    with urllib.request.urlopen(url, timeout=5) as answer:
                        answer.read()
                except OSError:
                    failed += 1
                polls += 1
                if time.monotonic() >= next_block:
                    next_block += args.block
                    minutes = (time.monotonic() - start) / 60
                    priv = private_kb(pid) / 1024
                    blocks.append((minutes, priv))
                    fds = len(os.listdir(f"/proc/{pid}/fd"))
                    print(f"{minutes:5.1f} {priv:10.2f} {status_kb(pid, 'VmRSS') / 1024:7.1f} "
                          f"{status_kb(pid, 'Threads'):7d} {fds:4d} {polls:6d} {failed:6d}", flush=True)
                time.sleep(max(0.0, 1.0 - (time.monotonic() - start) % 1.0))
            if len(blocks) >= 3:
                (m0, p0), (m1, p1) = blocks[1], blocks[-1]
                print(f"private memory growth after the first block: {(p1 - p0) * 60 / (m1 - m0):+.2f} MB/h "
                      f"({p0:.2f} MB at {m0:.0f} min, {p1:.2f} MB at {m1:.0f} min)")
            log = open(os.path.join(folder, "out", "program.log"), errors="replace").read()
            print(f"sessions connected: {log.count('authority session connected')}")
        finally:
            if program is not None:
                if args.heaptrack and pid is not None:
                    # heaptrack's script does not pass SIGTERM on.
                    try:
                        os.kill(pid, signal.SIGTERM)
                        end = time.monotonic() + 30
                        while os.path.exists(f"/proc/{pid}") and time.monotonic() < end:
                            time.sleep(0.2)
                    except OSError:
                        pass
                program.stop()
            feed.terminate()  # it plays on past the window
            feed.wait(timeout=60)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
