#!/usr/bin/env python3
"""What one wake-up per packet costs on this machine: the floor under
multisync_cost.py's figures.

  wake_floor.py [seconds] [--rate N]

A receiver process that does nothing but block in recv() on a UDP socket on
127.0.0.1 is sent one small datagram per period (--rate per second, default
100) for the window (default 60 s). Its CPU time (user + system, from
/proc/<pid>/stat, and the scheduler's own run time from
/proc/<pid>/schedstat) and its context switches are read before and after,
and given per packet. The program under multisync_cost.py cannot do a packet
for less than this: each packet wakes at least one of its threads.
"""
import argparse
import os
import socket
import subprocess
import sys
import time

import proc_cost

RECEIVER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    data = s.recv(1500)
    if data == b"end":
        break
"""


def schedstat_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("seconds", nargs="?", type=int, default=60)
    parser.add_argument("--rate", type=int, default=100)
    args = parser.parse_args()

    receiver = subprocess.Popen([sys.executable, "-c", RECEIVER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(receiver.stdout.readline())
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        target = ("127.0.0.1", port)
        time.sleep(1)
        sampler = proc_cost.Sampler(receiver.pid)
        sampler.start()
        run_before = schedstat_ns(receiver.pid)
        period = 1.0 / args.rate
        start = time.monotonic()
        packets = args.rate * args.seconds
        for i in range(1, packets + 1):
            delay = start + i * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sender.sendto(b"FPPD sync", target)
        time.sleep(0.2)
        run_after = schedstat_ns(receiver.pid)
        got = sampler.finish()
        sender.sendto(b"end", target)
        receiver.wait(timeout=10)
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()

    print(f"{packets} packets at {args.rate}/s over {got['seconds']:.0f} s to a receiver blocked in recv()")
    print(f"per packet:   {got['cpu_s'] * 1e6 / packets:.1f} us of CPU (stat), "
          f"{(run_after - run_before) / 1e3 / packets:.1f} us run time (schedstat), "
          f"{got['wakeups'] / packets:.2f} wake-ups")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
