#!/usr/bin/env python3
"""What one wake-up per packet costs on this machine: the floor under
multisync_cost.py's figures.

  wake_floor.py <lw_wake_floor_receiver> [seconds] [--rate N] [--stat FILE]

lw_wake_floor_receiver (built with -DLW_BUILD_BENCH=ON) does nothing but
receive on a UDP socket on 127.0.0.1; it is sent one small datagram per
period (--rate per second, default 100) for the window (default 60 s), once
blocked in recv() and once waiting in epoll_wait() and reading until EAGAIN
(the system calls a reactor makes for one datagram). Its CPU time (user +
system, from /proc/<pid>/stat, and the scheduler's own run time from
/proc/<pid>/task/<tid>/schedstat) and its context switches are read before
and after, and given per packet. The program under multisync_cost.py cannot do a packet
for less than the epoll figure: each packet wakes at least one of its
threads, in epoll_wait(). With --stat, a third run adds a stat() of FILE to
each datagram in the epoll mode: the floor under a sequence packet, for
which the program reads the sequence file's modification time (give a path
as deep as a show folder's).
"""
import argparse
import os
import socket
import subprocess
import time

import proc_cost


def measure(receiver_path, mode, rate, seconds, stat_file=None):
    command = [receiver_path, mode] + ([stat_file] if stat_file else [])
    receiver = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        port = int(receiver.stdout.readline())
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        target = ("127.0.0.1", port)
        time.sleep(1)
        sampler = proc_cost.Sampler(receiver.pid)
        sampler.start()
        period = 1.0 / rate
        start = time.monotonic()
        packets = rate * seconds
        for i in range(1, packets + 1):
            delay = start + i * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sender.sendto(b"FPPD sync", target)
        time.sleep(0.2)
        got = sampler.finish()
        sender.sendto(b"end", target)
        receiver.wait(timeout=10)
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    label = mode + (" + stat" if stat_file else "") + ":"
    print(f"{label:15s} {packets} packets at {rate}/s over {got['seconds']:.0f} s: "
          f"{got['cpu_s'] * 1e6 / packets:.1f} us of CPU (stat), "
          f"{got['run_s'] * 1e6 / packets:.1f} us run time (schedstat), "
          f"{got['wakeups'] / packets:.2f} wake-ups per packet")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("receiver")
    parser.add_argument("seconds", nargs="?", type=int, default=60)
    parser.add_argument("--rate", type=int, default=100)
    parser.add_argument("--stat", metavar="FILE", help="also measure epoll with a stat() of FILE per datagram")
    args = parser.parse_args()
    for mode in ("blocking", "epoll"):
        measure(os.path.abspath(args.receiver), mode, args.rate, args.seconds)
    if args.stat:
        measure(os.path.abspath(args.receiver), "epoll", args.rate, args.seconds, os.path.abspath(args.stat))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
