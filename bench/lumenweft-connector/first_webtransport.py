#!/usr/bin/env python3
"""The clock's first WebTransport attempt, seen from the page: whether the
runtime goes on answering while the attempt gets its TLS roots ready, and the
program's memory after it.

  first_webtransport.py <program> [--rounds R] [--baseline PROGRAM] [--poll-ms P]

Each round starts the release program as xSchedule with a device token and
a refused authority (the link cannot come up; the clock syncs), its clock's
client-configuration cache naming, in this order of groups: two sync
endpoints whose WebSocket hangs (a loopback port that accepts and never
answers: each attempt runs out its 3 s connect limit), then one with only a
WebTransport URL on a loopback UDP port where nothing listens. The race
starts the WebTransport attempt one stagger after the second hanging one
(about 0.8 s after the clock starts), well after the page is up; it is the
process's first use of TLS roots (nothing else in this state makes a TLS
connection).

Meanwhile a thread asks the page (GET /) every P ms (default 5) and keeps
each answer's time. Printed per run: the log line's time of the first
"Connecting WebTransport to" (after the page's start), the longest page
answer asked from 0.3 s before it to 1 s after it and the longest and the
median before that (the same page, before any TLS work: what the machine's
load alone does), and the program's private memory (Private_Dirty of
smaps_rollup) and RSS 0.3 s after the page started
(before the attempt) and 3 s after the attempt. With --cpu C the program
runs on CPU C alone (taskset), the poller elsewhere.

With --baseline, an earlier build runs in each round too, right after the
program, in the same way: a change measured against what it changed, in one
window. Before the roots moved off the runtime's thread, the attempt built
GnuTLS's trust list of the whole bundle there (about 220 ms in which the
page waited) and kept it (3.4 MB).

Goal: the page answered within 50 ms around the attempt. What the attempt
keeps: the OpenSSL store of the built-in roots (about 0.8 MB), which the
HTTP and WebSocket clients share and keep for the process.
"""
import argparse
import http.client
import json
import os
import socket
import statistics
import sys
import threading
import time

import heap_soak
import idle_cost
import proc_cost

GOAL_ANSWER_MS = 50.0
WT_LINE = "Connecting WebTransport to"
PAGE_LINE = "web UI listening"
RUN_LIMIT_S = 60.0


class HangingListener:
    """A loopback TCP port that accepts connections and never answers."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(64)
        self.port = self.socket.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.socket.close()
        for conn in self.held:
            conn.close()


def write_cache(folder, hang_port, udp_port):
    """The clock's cached envelope: two hanging WebSocket endpoints, then one
    WebTransport endpoint on a UDP port where nothing listens."""
    state = os.path.join(folder, "state")
    os.makedirs(state, exist_ok=True)
    envelope = {"v": 1, "ttl_s": idle_cost.CLOCK_ENVELOPE_TTL_S, "sync": {"endpoints": [
        {"id": "hang1", "ws": f"ws://127.0.0.1:{hang_port}/sync", "group": 0},
        {"id": "hang2", "ws": f"ws://127.0.0.1:{hang_port}/sync", "group": 1},
        {"id": "wt", "wt": f"https://127.0.0.1:{udp_port}/wt", "group": 2}]}}
    with open(os.path.join(state, "client-config.json"), "w") as f:
        json.dump({"fetched_at_unix_ms": int(time.time() * 1000), "envelope": envelope}, f, separators=(",", ":"))


def memory(pid):
    """(private MB, RSS MB) of `pid`: Private_Dirty (what the process wrote
    itself; its mapped files' clean pages count as private only while no
    other process maps them) and VmRSS."""
    private = heap_soak.private_kb(pid)
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return private / 1024, rss / 1024


class PagePoller:
    """GET / on the page every `period` s: (sent at, answer seconds)."""

    def __init__(self, port, period):
        self.port = port
        self.period = period
        self.answers = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _poll(self):
        while not self.stopping.is_set():
            sent = time.monotonic()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                conn.request("GET", "/")
                conn.getresponse().read()
                conn.close()
                self.answers.append((sent, time.monotonic() - sent))
            except OSError:
                pass
            self.stopping.wait(max(0.0, self.period - (time.monotonic() - sent)))

    def stop(self):
        self.stopping.set()
        self.thread.join()


def one_run(executable, poll_period, prefix=()):
    """The figures of one run of `executable`."""
    hang = HangingListener()
    udp_port = proc_cost.free_udp_port()
    events = {}
    state = {"pid": None, "before": None}

    def on_line(line, seen):
        if PAGE_LINE in line and "page" not in events:
            events["page"] = seen
        if WT_LINE in line and "wt" not in events:
            events["wt"] = seen

    with proc_cost.temp_folder() as folder:
        write_cache(folder, hang.port, udp_port)
        config = idle_cost.config_for("xschedule", folder, "unreachable", idle_cost.refused_url())
        port = int(next(line.split("=")[1] for line in config.splitlines() if line.startswith("web_port")))
        program = proc_cost.Program(executable, config, folder, prefix=prefix, on_line=on_line)
        state["pid"] = program.pid
        poller = None
        try:
            deadline = time.monotonic() + RUN_LIMIT_S
            while "page" not in events and time.monotonic() < deadline:
                time.sleep(0.005)
            if "page" not in events:
                proc_cost.fail("the page did not start")
            poller = PagePoller(port, poll_period)
            # Before the attempt (which comes about 0.8 s after the clock
            # starts, with the page).
            time.sleep(0.3)
            if "wt" in events:
                proc_cost.fail("the WebTransport attempt came before the memory could be read")
            state["before"] = memory(program.pid)
            while "wt" not in events and time.monotonic() < deadline:
                time.sleep(0.01)
            if "wt" not in events:
                proc_cost.fail("no WebTransport attempt within the time")
            time.sleep(3.0)
            after = memory(program.pid)
            poller.stop()
            wt = events["wt"]
            around = [s for sent, s in poller.answers if wt - 0.3 <= sent <= wt + 1.0]
            before = [s for sent, s in poller.answers if sent < wt - 0.3]
            return {
                "wt_after_page_s": wt - events["page"],
                "around_max_ms": 1000 * max(around) if around else float("nan"),
                "around_n": len(around),
                "before_max_ms": 1000 * max(before) if before else float("nan"),
                "before_median_ms": 1000 * statistics.median(before) if before else float("nan"),
                "private_before": state["before"][0],
                "private_after": after[0],
                "rss_before": state["before"][1],
                "rss_after": after[1],
            }
        finally:
            if poller is not None:
                poller.stop()
            program.stop()
            hang.close()


def print_row(label, load, r):
    print(f"{label:>7} {load:5.2f} {r['wt_after_page_s']:6.2f} {r['around_max_ms']:9.1f} {r['around_n']:4d} "
          f"{r['before_max_ms']:9.1f} {r['before_median_ms']:8.1f} | {r['private_before']:6.2f} "
          f"{r['private_after']:6.2f} {r['private_after'] - r['private_before']:+6.2f} | {r['rss_before']:6.1f} "
          f"{r['rss_after']:6.1f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--baseline", default=None)
    parser.add_argument("--poll-ms", type=float, default=5.0)
    parser.add_argument("--cpu", type=int, default=None, help="the program's one CPU")
    args = parser.parse_args()
    prefix = ("taskset", "-c", str(args.cpu)) if args.cpu is not None else ()
    if args.cpu is not None:
        os.sched_setaffinity(0, set(os.sched_getaffinity(0)) - {args.cpu} or {args.cpu})
    executable = os.path.abspath(args.program)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    print(f"{'round':>7} {'load':>5} {'wt at':>6} {'page max':>9} {'n':>4} {'before':>9} {'median':>8} | "
          f"{'priv':>6} {'after':>6} {'grew':>6} | {'rss':>6} {'after':>6}   (s after the page; ms; MB)", flush=True)
    rows, base_rows = [], []
    for r in range(args.rounds):
        load = os.getloadavg()[0]
        rows.append(one_run(executable, args.poll_ms / 1000, prefix))
        print_row(f"{r + 1}", load, rows[-1])
        if baseline:
            base_rows.append(one_run(baseline, args.poll_ms / 1000, prefix))
            print_row("base", os.getloadavg()[0], base_rows[-1])
    ok = True
    for label, chosen in (("program", rows), ("base", base_rows)):
        if not chosen:
            continue
        worst = max(r["around_max_ms"] for r in chosen)
        growth = max(r["private_after"] - r["private_before"] for r in chosen)
        print(f"{label:>7}: longest page answer around the attempt {worst:.1f} ms (median of the rounds "
              f"{statistics.median(r['around_max_ms'] for r in chosen):.1f} ms; before it, median answer "
              f"{statistics.median(r['before_median_ms'] for r in chosen):.1f} ms); private memory grew by "
              f"{growth:+.2f} MB at most", flush=True)
        if label == "program":
            ok = worst <= GOAL_ANSWER_MS
    print(f"goal: page answered within {GOAL_ANSWER_MS:.0f} ms around the attempt: {'met' if ok else 'NOT met'}; "
          f"load now {os.getloadavg()[0]:.2f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
