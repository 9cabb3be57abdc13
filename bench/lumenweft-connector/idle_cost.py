#!/usr/bin/env python3
"""The idle program's cost on a busy machine: CPU, wake-ups per second and run
time per wake-up, beside an idle mosquitto in the same window.

  idle_cost.py <program> [seconds] [--rounds N] [--settle S] [--load N]
               [--cpu C] [--player xschedule|fpp|both] [--reference mosquitto|none]
               [--floor lw_idle_floor|none] [--state all|none,linked,unreachable,offline]
               [--trace S] [--service lw_idle_service] [--baseline PROGRAM] [--apart]
               [--monitoring-interval MS] [--offline-program PROGRAM]

Each round starts, at the same time, the release program (build/bench/apps/
lumenweft-connector/lumenweft-connector) once per player and state: xSchedule
configured with its show folder naming a web port where nothing answers, and
FPP with no fppd (fpp_api_url at http://127.0.0.1:1/api); in state "none"
with no service credential, so no link runs; in "linked" ("linked, clock
locked" in the output) with a device token and the authority of a live
service on loopback (lw_idle_service: the fake link service, which exchanges
the token and keeps the session open with no show playing, and a fake clock
sync endpoint), and with the clock locked to that endpoint; in "unreachable"
with a device token and an authority whose port refuses; in "offline" ("offline,
no network") with a device token and no network at all (below).

The clock in "linked": before the program starts, its state folder is given
the clock's client-configuration cache file (client-config.json: the
envelope the program would have fetched at an earlier start) naming the live
service's sync endpoint, ws://127.0.0.1:<port>/sync, as its one endpoint
(127.0.0.1 is the compiled sync host of the benchmark's build, so the
endpoint passes the envelope's host check), with the time of writing and a
ttl of a day. The program starts its clock from that cache, races, connects
and locks; during the settle time the script watches for its log line "Lock
achieved" and prints for each program when that came (or that it did not),
and after the window whether the lock held through it (a "Transport lost",
a re-race, a failed race or a second lock in the window says it did not).
The clock's refresh of the envelope still asks the compiled
client-configuration host (loopback port 1, refused) at once and then after
5, 10, 20, ... up to 300 s, as it does whatever the cache's age. In
"unreachable" the clock's hosts are the compiled ones (loopback, port 443,
where nothing listens): the clock races its endpoints and never locks, as on
a box cut off from the service.

"offline" is the box whose network is down: no route, so that each name
lookup fails at once. It runs the program built with the service names
(--offline-program, by default build/release's, which `make build-release`
makes), with the configuration's service addresses left out so that it uses
the names compiled in, in a network namespace of its own whose one interface
is loopback (unshare -n, or -rn without root: proc_cost.offline_wrapper), so
that nothing it sends can leave the machine: the clock's race and the
credential exchange fail at their lookups instead of at a refused port, and
the poll, the page and FPP's API address are the namespace's own loopback.
A box on a network whose upstream is down may instead wait on its resolver
until that times out: that case is not modelled.
With "all", the state is left out (and the script says so) when that
program is not built; --baseline does not run in it.

With --monitoring-interval MS, the cached envelope also carries the
profile value monitoring_interval_ms (which the service may send, 1000 to
60000 ms): the locked clock's probe rounds come that far apart instead of
the compiled 2000 ms, as they would from a service that sends it. The
figures then say what linked costs at the service's choice of interval.

Beside them runs the reference, Debian's
mosquitto (apt-get install mosquitto) listening on a loopback port with
nothing connected: an idle daemon measured over the same window, so that a
machine whose speed drifts moves every figure alike. Without mosquitto the
script says so and measures the program alone (--reference none does that on
purpose). Everything settles (default 75 s: with no fppd, FPP's run starts its link
and clock once the capability probe has given up, after 61 s; in "linked" up
to 60 s more while a clock has not locked), is sampled from /proc over the
window (default 180 s) and is stopped; three rounds by default.

The load: the script starts --load (default and at least 4) busy processes of
its own, each pinned to one of the cores other than --cpu (default 0), where
the measured processes are pinned, among the CPUs the script itself may run
on (start it under `taskset -c 2-7` to keep cores 0 and 1 out of the window),
so that every measured wake-up finds the rest of the machine busy, as on a
user's box running other work. The load
average (which includes other users of the machine) is printed with each
round.

With --baseline PROGRAM, another build (an earlier one, say) runs beside the
program in every state and as every player, in the same windows and on the
same CPU: its rows end in "base". The machine's load moves both alike, but
the two start one after the other and their polls fall on the same
instants, so the one that runs second at each instant meets what the first
left in the caches (the base build, second, ran at 0.55-0.76x the first's
CPU in every state): this mode shows only a change larger than that. To
compare two builds closely, run each alone on a CPU of its own and swap the
CPUs between windows. The goal is judged on the program alone.

With --apart, each state and player runs in windows of its own, one after
the other, with mosquitto and the floors started afresh beside it, as a box
runs one program. Started at once, the programs' player polls fall on the
same instants (their periods keep to the clock's grid), and each wake-up of
one runs before or after the others' on the same CPU: one build beside a
copy of itself cost 1.6x the copy's run time per wake-up in one order and
0.85x in the other. Apart, no figure depends on that order (the machine's
other work still moves them all). A round then takes one settle time and
window per program.

Per process: CPU (the process's run time over the window, dead threads
included: proc_cost.py), wake-ups per second (context switches of every
thread) and run time per wake-up (the scheduler's exact run time over the
context switches, the figure that tells a cheap wake-up from an expensive
one), with the ratios to mosquitto's.

Wake-ups by source, per program: per thread name over the window (/proc),
and, after the first round's window, from a trace of --trace seconds
(wake_sources.py: each wake-up named by what the woken thread then did: the
peer it sent to or received from, the link service's session and the
clock's sync endpoint named as such, the timer it woke on).

The floors: lw_idle_floor (built with -DLW_BUILD_BENCH=ON, found beside
the program's build as build/bench/bench/lumenweft-connector/lw_idle_floor)
runs in the same window seven times. Four times it wakes every 500 ms, the
program's poll of an absent player: in epoll_wait() on a timerfd ("floor
c"), on an Asio timer in a coroutine ("floor asio"), as the poll task
waits (a select in a task of the runtime kit, "floor kit") and as that
poll of an absent xSchedule does (the same wait and the kernel's lookup of
a listener on a closed loopback port, "floor probe"), and does nothing
else; "floor linked" does the linked program's system calls in plain C
(lw_idle_floor.cpp says which). A wake-up of a thread that sleeps that
long finds its caches cold, so these are the floors under the program's
figure, and each step from one to the next is what that layer adds to a
wake-up. The last wakes in
epoll_wait() every 100 ms, mosquitto's rate, and does nothing ("c at 100
ms"): the floor under the reference's figure, which shows what the
reference's ten wake-ups a second save it per wake-up. One more is "floor
c" holding 16 MiB more of resident memory in 4 KiB pages, untouched after
its start ("floor c +16 MiB"): on a machine whose hypervisor charges each
wake-up by the pages its process has mapped (PVM's shadow page tables), the
two "floor c" figures give what waking alone costs a process of any
resident size. Under each program's summary, "waking alone at its rate and
resident size" is its wake-ups per second times that cost at its own
resident size: what its wake-ups would cost if each did nothing.

Goal, for both players in every state: at most 0.2 % CPU, and no more CPU
than mosquitto's in the same window (the median of the rounds' ratios at
most 1). The run time per wake-up and its ratio to mosquitto's are printed
beside it.
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import proc_cost
import wake_sources

GOAL_CPU_PERCENT = 0.2
GOAL_CPU_RATIO = 1.0  # to mosquitto's, in the same window
MIN_LOAD = 4
# The nights a box spends idle: no credential; a device token and a live
# service on loopback (the link up, no show playing); a device token and the
# service unreachable (its port refuses); a device token and no network.
STATES = ["none", "linked", "unreachable", "offline"]
# What each state is called in the output.
STATE_LABELS = {"none": "none", "linked": "linked, clock locked", "unreachable": "unreachable",
                "offline": "offline, no network"}
# The configuration's service addresses, left out in "offline" so that the
# program uses the names compiled in.
SERVICE_ADDRESS_KEYS = ("site_url", "bootstrap_url", "support_url")
DEVICE_TOKEN = "idle-device-token"
# What the addresses of the configuration are, for the wake-ups' names.
ADDRESS_NAMES = {
    "127.0.0.1:1": "refused: player, site, clock's client config",
    "127.0.0.1:443": "clock: sync host",
    "127.0.0.2:443": "clock: ws time host",
    "127.0.0.3:443": "clock: second sync host",
}
# The live service's clock sync endpoint, as the cached envelope names it: a
# day's ttl, so that its age is no reason to refresh during a run.
CLOCK_ENVELOPE_TTL_S = 86400
# The log lines of the clock's lock, and those that say it was lost.
LOCK_LINE = "Lock achieved"
LOCK_LOST_LINES = ("Transport lost", "Re-race trigger", "All endpoints failed", LOCK_LINE)
# How much longer than the settle time the linked state waits for a lock.
LOCK_WAIT_S = 60.0
# The program's poll of an absent player, the period of the floors' wake-ups.
FLOOR_PERIOD_MS = 500
# mosquitto's own wake-up period while idle.
REFERENCE_PERIOD_MS = 100
# Resident memory that "floor c" holds besides its own, in MiB: enough to
# put its resident size above the programs' (19-25 MB against floor c's 12).
SIZED_FLOOR_MIB = 16
SIZED_FLOOR = f"floor c +{SIZED_FLOOR_MIB} MiB"
# name: (period in ms, mode of lw_idle_floor[, MiB held resident])
FLOORS = {
    "floor c": (FLOOR_PERIOD_MS, "c"),
    SIZED_FLOOR: (FLOOR_PERIOD_MS, "c", SIZED_FLOOR_MIB),
    "floor asio": (FLOOR_PERIOD_MS, "asio"),
    "floor kit": (FLOOR_PERIOD_MS, "kit"),
    "floor probe": (FLOOR_PERIOD_MS, "probe"),
    "floor linked": (FLOOR_PERIOD_MS, "linked"),
    "c at 100 ms": (REFERENCE_PERIOD_MS, "c"),
}


def config_for(player, folder, state="none", authority_url=None):
    """The configuration of one program: `player` in `state` (STATES), with
    `authority_url` the live service's (linked) or a refused port
    (unreachable), where the device token is exchanged; offline, the
    compiled service addresses."""
    media = os.path.join(folder, "media")
    os.makedirs(media, exist_ok=True)
    text = proc_cost.player_config(player, folder, media)
    if state == "offline":
        text = "".join(line + "\n" for line in text.splitlines()
                       if line.split("=", 1)[0].strip() not in SERVICE_ADDRESS_KEYS)
        text += f"device_token = {DEVICE_TOKEN}\n"
    elif state != "none":
        # A device token is exchanged for a session at the bootstrap address.
        text = text.replace(f"bootstrap_url = {proc_cost.NOWHERE}\n", f"bootstrap_url = {authority_url}\n")
        text += f"device_token = {DEVICE_TOKEN}\n"
    return text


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
        period_ms, mode, *resident_mib = FLOORS[name]
        self.process = subprocess.Popen([*prefix, executable, str(period_ms), mode, *map(str, resident_mib)],
                                        stdin=subprocess.DEVNULL)
        self.sampler = proc_cost.Sampler(self.process.pid)
        if mode == "linked":
            # The process answering its probes runs where the fake service
            # does (on this script's CPUs), not on the measured CPU.
            os.sched_setaffinity(self._child(), os.sched_getaffinity(0))

    def _child(self):
        pid = self.process.pid
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    children = f.read().split()
            except OSError:
                children = []
            if children:
                return int(children[0])
            if self.process.poll() is not None:
                break
            time.sleep(0.01)
        self.stop()
        proc_cost.fail(f"lw_idle_floor {pid} started no process to answer its probes")

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        self.process.kill()
        self.process.wait()


class Service:
    """lw_idle_service: the fake link service, exchanging any device token,
    and a clock sync endpoint."""

    def __init__(self, executable):
        self.process = subprocess.Popen([executable], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = proc_cost.expect_line(self.process.stdout, "service")
        self.sync_url = proc_cost.expect_line(self.process.stdout, "sync")
        self.report = ""

    def address_names(self):
        """{"host:port": name} of the session's and the sync endpoint's
        addresses, for the wake-ups' names."""
        return {host_port(self.url): "link service: session", host_port(self.sync_url): "clock: sync endpoint"}

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.report = self.process.stdout.read().strip()
            self.process.wait(timeout=20)


def host_port(url):
    """"host:port" of an http:// or ws:// URL on loopback."""
    return url.split("://", 1)[1].split("/", 1)[0]


def write_clock_cache(folder, sync_url, monitoring_interval_ms=None):
    """The clock's client-configuration cache file in the program's state
    folder (state_dir of proc_cost.service_settings), naming `sync_url` as
    the one sync endpoint, as if fetched now; with `monitoring_interval_ms`,
    the envelope's profile sets the interval between monitor rounds."""
    state = os.path.join(folder, "state")
    os.makedirs(state, exist_ok=True)
    envelope = {"v": 1, "ttl_s": CLOCK_ENVELOPE_TTL_S, "sync": {"endpoints": [{"id": "loop", "ws": sync_url}]}}
    if monitoring_interval_ms is not None:
        envelope["sync"]["profile"] = {"monitoring_interval_ms": monitoring_interval_ms}
    with open(os.path.join(state, "client-config.json"), "w") as f:
        json.dump({"fetched_at_unix_ms": int(time.time() * 1000), "envelope": envelope}, f, separators=(",", ":"))


def log_time(line):
    """The UTC time at the start of a log line, or None."""
    try:
        return datetime.datetime.strptime(line[:26], "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return None


def log_lines(program):
    program.log.flush()
    with open(program.log.name, errors="replace") as f:
        return [line.rstrip() for line in f]


class LockWatch:
    """When the clock of a linked program locked, and whether it held."""

    def __init__(self, program):
        self.program = program
        self.started = None  # the time of the program's first log line
        self.locked = None  # the time of its first lock
        self.line = ""

    def poll(self):
        """True once the log says the clock locked."""
        if self.locked is None:
            lines = log_lines(self.program)
            if lines and self.started is None:
                self.started = log_time(lines[0])
            lock = next((line for line in lines if LOCK_LINE in line), None)
            if lock:
                self.locked, self.line = log_time(lock), lock
        return self.locked is not None

    def describe(self, window_start, window_end):
        """Whether and when the clock locked; whether the lock held through
        the window [window_start, window_end] (UTC)."""
        if not self.poll():
            return "clock NOT locked within the settle time: this program's figures are not of a locked clock"
        after = (self.locked - self.started).total_seconds() if self.started else float("nan")
        text = f"clock locked {after:.1f} s after start, {self.line.split(LOCK_LINE, 1)[1].strip()}"
        if self.locked > window_start:
            text += f", {(self.locked - window_start).total_seconds():.1f} s into the window"
        lost = [line for line in log_lines(self.program) if any(word in line for word in LOCK_LOST_LINES)
                and line != self.line and (t := log_time(line)) is not None and window_start <= t <= window_end]
        if lost:
            return text + f"; LOCK LOST in the window ({len(lost)} lines), first: {lost[0][:160]}"
        return text + "; the lock held through the window"


def refused_url():
    """An authority on loopback where nothing listens."""
    return f"http://127.0.0.1:{proc_cost.free_tcp_port()}"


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


def program_name(state, player, build=""):
    """The row of `player` in `state`; `build` "base" marks the baseline's."""
    name = f"{STATE_LABELS[state]} {'xsched' if player == 'xschedule' else player}"
    return f"{name} {build}" if build else name


def one_round(executables, programs, seconds, settle, with_reference, prefix, floor=None, service=None,
              trace_seconds=0.0, monitoring_interval_ms=None):
    """{name: figures} of one window, every process started at once;
    `programs` lists (state, player, build), `executables` maps a build
    ("" the program, "base" the baseline) to its executable. With
    `trace_seconds`, each program's figures get "sources": its wake-ups by
    source over a trace of that long after the window (wake_sources.py), and
    "trace_wakeups_per_s". `monitoring_interval_ms` goes into the linked
    clocks' cached envelope (write_clock_cache)."""
    names = [program_name(*p) for p in programs]
    folders = {name: proc_cost.temp_folder() for name in names + (["mosquitto"] if with_reference else [])}
    running = {}
    services = []
    address_names = {name: dict(ADDRESS_NAMES) for name in names}
    locks = {}  # name -> LockWatch, of the linked programs
    try:
        for (state, player, build), name in zip(programs, names):
            authority = None
            if state == "linked":
                services.append(Service(service))
                authority = services[-1].url
                address_names[name].update(services[-1].address_names())
                write_clock_cache(folders[name].name, services[-1].sync_url, monitoring_interval_ms)
            elif state == "unreachable":
                authority = refused_url()
            offline = state == "offline"
            program = proc_cost.Program(executables["offline" if offline else build],
                                        config_for(player, folders[name].name, state, authority),
                                        folders[name].name, prefix=prefix, offline=offline)
            running[name] = (program, proc_cost.Sampler(program.pid))
            if state == "linked":
                locks[name] = LockWatch(program)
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
                for watch in locks.values():
                    watch.poll()

        sample_all(time.monotonic() + settle)
        # A clock that has not locked yet is given a while longer: the
        # window is meant to see it locked.
        waited = time.monotonic()
        while locks and not all(watch.poll() for watch in locks.values()) and \
                time.monotonic() < waited + LOCK_WAIT_S:
            sample_all(time.monotonic() + 1.0)
        if locks and time.monotonic() - waited >= 1.0:
            print(f"  waited {time.monotonic() - waited:.0f} s beyond the settle time for the clocks to lock")
        window_start = datetime.datetime.now(datetime.timezone.utc)
        for _, sampler in running.values():
            sampler.start()
        sample_all(time.monotonic() + seconds)
        results = {name: sampler.finish() for name, (_, sampler) in running.items()}
        window_end = datetime.datetime.now(datetime.timezone.utc)
        for name, watch in locks.items():
            results[name]["clock"] = watch.describe(window_start, window_end)
        if trace_seconds:
            with tempfile.TemporaryDirectory(prefix="lw-trace-") as out:
                pids = {name: running[name][0].pid for name in names}
                threads = {name: wake_sources.thread_names(pid) for name, pid in pids.items()}
                inotify = {name: wake_sources.inotify_fds(pid) for name, pid in pids.items()}
                paths = wake_sources.trace(list(pids.values()), trace_seconds, out)
                for name, pid in pids.items():
                    rows = wake_sources.sources(paths[pid], pid, trace_seconds, address_names[name], threads[name],
                                                inotify[name])
                    results[name]["sources"] = rows
                    results[name]["trace_wakeups_per_s"] = sum(rate for _, rate in rows)
        for (state, _, _), name in zip(programs, names):
            if state == "linked":
                results[name]["log"] = link_lines(running[name][0])
        return results
    finally:
        for process, _ in running.values():
            process.stop()
        for s in services:
            s.stop()
            print(f"  live service: {s.report}")
        for folder in folders.values():
            folder.cleanup()


def link_lines(program):
    """The log lines that say whether the link and the clock came up."""
    return [line for line in log_lines(program) if "session" in line.lower() and "lw_uplink" in line
            or "clock" in line.lower() and ("lock" in line.lower() or "started" in line)
            or "lwtime" in line and ("endpoints" in line or "Connected" in line or LOCK_LINE in line)][-8:]


def per_wakeup_us(r):
    return 1e6 * r["run_s"] / r["wakeups"] if r["wakeups"] else 0.0


def summary_line(results, name):
    """`name`'s CPU, wake-ups and run time per wake-up over the rounds:
    median and range."""
    cpu = [r[name]["cpu_percent"] for r in results]
    wakes = [r[name]["wakeups_per_s"] for r in results]
    per = [per_wakeup_us(r[name]) for r in results]
    return (f"  {name:27s} cpu {statistics.median(cpu):.3f} % ({min(cpu):.3f}-{max(cpu):.3f}), "
            f"wake-ups {statistics.median(wakes):.1f}/s, per wake-up {statistics.median(per):.0f} us "
            f"({min(per):.0f}-{max(per):.0f})")


def per_wakeup_ratios(results, name):
    """`name`'s run time per wake-up over mosquitto's, one per round that
    measured mosquitto's."""
    return [per_wakeup_us(r[name]) / per_wakeup_us(r["mosquitto"]) for r in results if per_wakeup_us(r["mosquitto"])]


def cpu_ratios(results, name):
    """`name`'s CPU over mosquitto's, one per round that measured mosquitto's."""
    return [r[name]["cpu_percent"] / r["mosquitto"]["cpu_percent"] for r in results if r["mosquitto"]["cpu_percent"]]


def waking_alone_line(results, name, with_reference):
    """What `name`'s wake-ups alone would cost in its windows, at "floor
    c"'s run time per wake-up (a process that wakes at 500 ms and does
    nothing): the part of its CPU that its wake-up rate sets, whatever each
    wake-up does. None without the floor."""
    rounds = [r for r in results if "floor c" in r and r["floor c"]["wakeups"]]
    if not rounds:
        return None
    alone = [r[name]["wakeups_per_s"] * per_wakeup_us(r["floor c"]) / 1e4 for r in rounds]
    line = (f"  {'':27s} waking alone at its rate (wake-ups x floor c's run time per wake-up): cpu "
            f"{statistics.median(alone):.3f} % ({min(alone):.3f}-{max(alone):.3f})")
    line += to_reference(alone, rounds, with_reference)
    sized = [r for r in rounds if SIZED_FLOOR in r and r[SIZED_FLOOR]["wakeups"]
             and r[SIZED_FLOOR]["rss_mb"] > r["floor c"]["rss_mb"]]
    if not sized:
        return line
    at_size = [r[name]["wakeups_per_s"] * per_wakeup_at_size(r, r[name]["rss_mb"]) / 1e4 for r in sized]
    line += (f"\n  {'':27s} waking alone at its rate and resident size (run time per wake-up of floor c at its "
             f"rss, from floor c and {SIZED_FLOOR}): cpu {statistics.median(at_size):.3f} % "
             f"({min(at_size):.3f}-{max(at_size):.3f})" + to_reference(at_size, sized, with_reference))
    return line


def to_reference(cpus, rounds, with_reference):
    """", N x mosquitto (range)" of `cpus`, one per round of `rounds`."""
    if not with_reference:
        return ""
    ratios = [a / r["mosquitto"]["cpu_percent"] for a, r in zip(cpus, rounds) if r["mosquitto"]["cpu_percent"]]
    return f", {statistics.median(ratios):.2f}x mosquitto ({min(ratios):.2f}-{max(ratios):.2f})" if ratios else ""


def per_wakeup_at_size(r, rss_mb):
    """The run time per wake-up, in us, of a process that wakes as "floor c"
    does with `rss_mb` resident: on the line through floor c and the sized
    floor of round `r` (where a wake-up's cost grows with the pages a process
    has mapped, it grows about linearly; beyond the two it is extrapolated)."""
    c, sized = r["floor c"], r[SIZED_FLOOR]
    slope = (per_wakeup_us(sized) - per_wakeup_us(c)) / (sized["rss_mb"] - c["rss_mb"])
    return per_wakeup_us(c) + slope * (rss_mb - c["rss_mb"])


def describe(name, r, ref, floor=None):
    line = (f"  {name:27s} cpu {r['cpu_percent']:.3f} %, wake-ups {r['wakeups_per_s']:.1f}/s, "
            f"{per_wakeup_us(r):.0f} us run time per wake-up, rss {r['rss_mb']:.1f} MB, threads {r['threads']}")
    if ref is not None and r is not ref:
        cpu_ratio = r["cpu_percent"] / ref["cpu_percent"] if ref["cpu_percent"] else float("inf")
        wake_ratio = per_wakeup_us(r) / per_wakeup_us(ref) if per_wakeup_us(ref) else float("inf")
        line += f"; to mosquitto: cpu {cpu_ratio:.2f}x, per wake-up {wake_ratio:.2f}x"
    if floor is not None and r is not floor:
        line += f", to floor asio {per_wakeup_us(r) / per_wakeup_us(floor):.2f}x" if per_wakeup_us(floor) else ""
    return line


def print_sources(name, r):
    """The wake-ups of `name` by source, from its trace, beside the /proc
    count per thread name."""
    threads = ", ".join(f"{t} {rate:.2f}" for t, rate in sorted(r["by_thread"].items(), key=lambda x: -x[1]) if rate)
    print(f"  {name}: wake-ups/s by thread (/proc, the window): {threads or 'none'}")
    if "sources" not in r:
        return
    print(f"  {name}: by source (strace, {r['trace_wakeups_per_s']:.2f}/s in all):")
    for label, rate in r["sources"]:
        if rate >= 0.01:
            print(f"    {rate:6.2f}/s  {label}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("seconds", nargs="?", type=float, default=180.0)
    parser.add_argument("--rounds", type=int, default=3)
    # FPP's run starts its link and clock once fppd's capability probe has
    # given up (1 + 2 + 4 + 8 + 16 + 30 s with no fppd).
    parser.add_argument("--settle", type=float, default=75.0)
    parser.add_argument("--load", type=int, default=MIN_LOAD, help=f"busy processes (at least {MIN_LOAD})")
    parser.add_argument("--cpu", type=int, default=0, help="the CPU of the measured processes")
    parser.add_argument("--player", choices=["xschedule", "fpp", "both"], default="both")
    parser.add_argument("--state", default="all", help=f"all, or a comma-separated list of {', '.join(STATES)}")
    parser.add_argument("--trace", type=float, default=30.0,
                        help="seconds of strace after the first round's window, for the wake-ups by source (0: none)")
    parser.add_argument("--reference", choices=["mosquitto", "none"], default="mosquitto")
    parser.add_argument("--floor", default=None,
                        help="lw_idle_floor (default: beside the program's build), or none")
    parser.add_argument("--service", default=None,
                        help="lw_idle_service, the linked state's live service (default: beside the floor)")
    parser.add_argument("--baseline", default=None,
                        help="another build (an earlier one), run beside the program in every state, player and "
                             "window: its rows end in \"base\" (started second, it meets warmer caches)")
    parser.add_argument("--apart", action="store_true",
                        help="each state and player in windows of its own (with the reference and floors beside "
                             "it), as a box runs one program; by default all start at once on the one CPU")
    parser.add_argument("--offline-program", default=None,
                        help="the program of the offline state, built with the service names (default: "
                             "build/release's, beside the program's build)")
    parser.add_argument("--monitoring-interval", type=int, default=None, metavar="MS",
                        help="linked: the envelope's monitoring_interval_ms (1000 to 60000), as a service may "
                             "send it; by default none, so the compiled 2000 ms")
    args = parser.parse_args()
    if args.monitoring_interval is not None and not 1000 <= args.monitoring_interval <= 60000:
        proc_cost.fail(f"--monitoring-interval {args.monitoring_interval}: the program clamps it into 1000..60000")

    with_reference = args.reference == "mosquitto"
    if with_reference and shutil.which("mosquitto") is None:
        print("mosquitto is not installed (apt-get install mosquitto): measuring the program alone, no reference")
        with_reference = False
    if args.trace and shutil.which("strace") is None:
        print("strace is not installed (apt-get install strace): no wake-ups by source")
        args.trace = 0.0
    cpus = sorted(os.sched_getaffinity(0))
    if args.cpu not in cpus or len(cpus) < 2:
        proc_cost.fail(f"--cpu {args.cpu} is not one of this process's CPUs {cpus}, or there is no other CPU")
    others = [c for c in cpus if c != args.cpu]
    load_cpus = [others[i % len(others)] for i in range(max(MIN_LOAD, args.load))]
    players = ["xschedule", "fpp"] if args.player == "both" else [args.player]
    states = STATES if args.state == "all" else [s for s in STATES if s in args.state.split(",")]
    if not states or set(args.state.split(",")) - set(STATES + ["all"]):
        proc_cost.fail(f"--state {args.state}: not one of all, {', '.join(STATES)}")
    executable = os.path.abspath(args.program)
    offline_program = os.path.abspath(args.offline_program or os.path.join(
        os.path.dirname(executable), "..", "..", "..", "release", "apps", "lumenweft-connector",
        "lumenweft-connector"))
    if "offline" in states:
        if not os.access(offline_program, os.X_OK):
            if args.state != "all":
                proc_cost.fail(f"{offline_program} is not built (make build-release): the offline state needs it")
            print(f"{offline_program} is not built (make build-release): the offline state is left out")
            states = [s for s in states if s != "offline"]
        else:
            proc_cost.check_named_build(offline_program)
            proc_cost.offline_wrapper()
    builds = ["", "base"] if args.baseline else [""]
    programs = [(state, player, build) for state in states for player in players for build in builds
                if not (state == "offline" and build)]
    names = [program_name(*p) for p in programs]
    prefix = ["taskset", "-c", str(args.cpu)]
    executables = {"": executable, "base": os.path.abspath(args.baseline) if args.baseline else None,
                   "offline": offline_program}
    bench_dir = os.path.join(os.path.dirname(executable), "..", "..", "bench", "lumenweft-connector")
    floor = args.floor or os.path.join(bench_dir, "lw_idle_floor")
    if args.floor == "none":
        floor = None
    elif not os.access(floor, os.X_OK):
        print(f"{floor} is not built (make bench): no floor measured")
        floor = None
    service = args.service or os.path.join(bench_dir, "lw_idle_service")
    if "linked" in states and not os.access(service, os.X_OK):
        proc_cost.fail(f"{service} is not built (make bench): the linked state needs it")
    extras = (["mosquitto"] if with_reference else []) + (list(FLOORS) if floor else [])

    load = Load(load_cpus)
    print(f"load: {len(load_cpus)} busy processes on CPUs {sorted(set(load_cpus))}; measured processes on CPU "
          f"{args.cpu}; {args.rounds} rounds of {args.seconds:.0f} s after {args.settle:.0f} s to settle; "
          f"states {', '.join(states)}" +
          (f"; the linked clock's monitor rounds {args.monitoring_interval} ms apart (the envelope's profile)"
           if args.monitoring_interval is not None and "linked" in states else ""))
    # The windows of one round: every program in one, or (--apart) each in
    # its own; a program's ratios are to the reference in its own window.
    windows = [[p] for p in programs] if args.apart else [programs]
    results_for = {name: [] for name in names}  # per round: {name: figures, extra: figures}
    extras_results = []  # per window: {extra: figures}
    try:
        for round_number in range(1, args.rounds + 1):
            before = os.getloadavg()[0]
            figures = []
            for window in windows:
                r = one_round(executables, window, args.seconds, args.settle, with_reference, prefix, floor,
                              service, args.trace if round_number == 1 else 0.0, args.monitoring_interval)
                figures.append((window, r))
                extras_results.append({name: r[name] for name in extras})
                for p in window:
                    results_for[program_name(*p)].append({program_name(*p): r[program_name(*p)],
                                                          **{name: r[name] for name in extras}})
            print(f"round {round_number}: load average {before:.2f} -> {os.getloadavg()[0]:.2f} "
                  f"on {os.cpu_count()} CPUs" + (", each program in a window of its own" if args.apart else ""))
            for window, r in figures:
                ref = r.get("mosquitto")
                window_names = [program_name(*p) for p in window]
                for name in window_names + extras:
                    label = name if not args.apart or name in window_names else f"{name} (beside it)"
                    print(describe(label, r[name], ref, r.get("floor asio")))
            for window, r in figures:
                for name in [program_name(*p) for p in window]:
                    if "clock" in r[name]:
                        print(f"  {name}: {r[name]['clock']}")
                    print_sources(name, r[name])
                    for line in r[name].get("log", []):
                        print(f"    log: {line[:200]}")
            sys.stdout.flush()
    finally:
        load.stop()

    met = True
    print(f"summary over {args.rounds} rounds (median, range):")
    for name in names:
        results = results_for[name]
        cpu = [r[name]["cpu_percent"] for r in results]
        line = summary_line(results, name)
        ok = statistics.median(cpu) <= GOAL_CPU_PERCENT
        if with_reference:
            ratios = per_wakeup_ratios(results, name)
            to_cpu = cpu_ratios(results, name)
            if ratios:
                line += (f"; per wake-up to mosquitto {statistics.median(ratios):.2f}x "
                         f"({min(ratios):.2f}-{max(ratios):.2f})")
            if to_cpu:
                line += f", cpu {statistics.median(to_cpu):.2f}x ({min(to_cpu):.2f}-{max(to_cpu):.2f})"
                ok = ok and statistics.median(to_cpu) <= GOAL_CPU_RATIO
        if name.endswith(" base"):
            print(line + "  (baseline, same windows)")
            continue
        met = met and ok
        print(line + ("  goal met" if ok else "  goal missed"))
        floor_line = waking_alone_line(results, name, with_reference)
        if floor_line:
            print(floor_line)
    for name in extras:
        role = "reference" if name == "mosquitto" else "floor"
        line = summary_line(extras_results, name)
        # A floor's own ratio: what a process that does nothing but wake at
        # that rate reaches against the goal.
        ratios = per_wakeup_ratios(extras_results, name) if with_reference and name != "mosquitto" else []
        if ratios:
            line += f"; to mosquitto {statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f})"
            to_cpu = cpu_ratios(extras_results, name)
            if to_cpu:
                line += f", cpu {statistics.median(to_cpu):.2f}x ({min(to_cpu):.2f}-{max(to_cpu):.2f})"
        print(line + f"  ({role}, same windows{'; every window' if args.apart else ''})")
    print(f"goal: cpu <= {GOAL_CPU_PERCENT} % and <= {GOAL_CPU_RATIO:g}x mosquitto's cpu in the same window, "
          f"for every state and player")
    return 0 if met else 1


if __name__ == "__main__":
    raise SystemExit(main())
