#!/usr/bin/env python3
"""What one wake-up per packet costs on this machine: the floor under
multisync_cost.py's figures.

  wake_floor.py <lw_wake_floor_receiver> [seconds] [--rate N] [--stat FILE]

lw_wake_floor_receiver (built with -DLW_BUILD_BENCH=ON) does nothing but
receive on a UDP socket on 127.0.0.1; it is sent one small datagram per
period (--rate per second, default 100) for the window (default 60 s), once
blocked in recv() and once waiting in epoll_wait() and reading until EAGAIN
(the system calls a reactor makes for one datagram), and once in a Boost.Asio
coroutine on a strand of a one-thread io_context, as the connector's tasks
run (what the runtime alone adds to the epoll figure). Its CPU time (user +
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
import threading
import time

import proc_cost


class Floor:
    """One run of the receiver, sent one datagram per period from a thread of
    this process until finish(): for a floor measured in the same minutes as
    something else."""

    def __init__(self, receiver_path, mode, rate, stat_file=None):
        self.label = mode + (" + stat" if stat_file else "")
        command = [receiver_path, mode] + ([stat_file] if stat_file else [])
        self.receiver = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.port = int(self.receiver.stdout.readline())
        self.rate = rate
        self.sent = 0
        self.stop = threading.Event()
        self.sampler = proc_cost.Sampler(self.receiver.pid)
        self.thread = threading.Thread(target=self._send, daemon=True)
        self.started = False

    def start(self):
        self.sampler.start()
        self.thread.start()
        self.started = True

    def _send(self):
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        target = ("127.0.0.1", self.port)
        period = 1.0 / self.rate
        start = time.monotonic()
        while not self.stop.is_set():
            delay = start + (self.sent + 1) * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sender.sendto(b"FPPD sync", target)
            self.sent += 1
        sender.close()

    def finish(self):
        """Stops sending; the receiver's cost per datagram, as a dict of
        cpu_us, run_us and wakeups, with packets and seconds; None when it
        was never started (the receiver is only ended)."""
        self.stop.set()
        got = None
        if self.started:
            self.thread.join()
            time.sleep(0.2)
            got = self.sampler.finish()
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(b"end", ("127.0.0.1", self.port))
            self.receiver.wait(timeout=10)
        finally:
            if self.receiver.poll() is None:
                self.receiver.kill()
                self.receiver.wait()
        if got is None:
            return None
        packets = max(self.sent, 1)
        return {"packets": self.sent, "seconds": got["seconds"],
                "cpu_us": got["cpu_s"] * 1e6 / packets, "run_us": got["run_s"] * 1e6 / packets,
                "wakeups": got["wakeups"] / packets}


def measure(receiver_path, mode, rate, seconds, stat_file=None):
    floor = Floor(receiver_path, mode, rate, stat_file)
    time.sleep(1)
    floor.start()
    time.sleep(seconds)
    got = floor.finish()
    label = floor.label + ":"
    print(f"{label:15s} {got['packets']} packets at {rate}/s over {got['seconds']:.0f} s: "
          f"{got['cpu_us']:.1f} us of CPU (stat), "
          f"{got['run_us']:.1f} us run time (schedstat), "
          f"{got['wakeups']:.2f} wake-ups per packet")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("receiver")
    parser.add_argument("seconds", nargs="?", type=int, default=60)
    parser.add_argument("--rate", type=int, default=100)
    parser.add_argument("--stat", metavar="FILE", help="also measure epoll with a stat() of FILE per datagram")
    args = parser.parse_args()
    for mode in ("blocking", "epoll", "asio"):
        measure(os.path.abspath(args.receiver), mode, args.rate, args.seconds)
    if args.stat:
        for mode in ("epoll", "asio"):
            measure(os.path.abspath(args.receiver), mode, args.rate, args.seconds, os.path.abspath(args.stat))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
