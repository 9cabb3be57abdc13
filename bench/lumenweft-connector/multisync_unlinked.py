#!/usr/bin/env python3
"""A long MultiSync feed while the link cannot come up: the timeline must keep
being tracked, the MultiSync socket must keep being drained, and the program
must still stop at once.

  multisync_unlinked.py <program> <lw_multisync_feed> [seconds] --case CASE
                        [--rate N] [--play S] [--gap S]

CASE is one of
  unpaired      no credential at all (the program is not yet paired);
  refused       a credential, and a service address on a loopback port where
                nothing listens (every connection is refused);
  rejected      a credential, and the fake service refusing every session
                with 401.

lw_multisync_feed plays the master to 127.0.0.1 at --rate packets per second
(default 100) for the window (default 600 s): plays of --play seconds (default
20), each opened, started, synced and stopped, with --gap seconds (default 5)
of silence between them. The release program runs as xSchedule; every other
service address is http://127.0.0.1:1.

Checked:
  - every play is observed: the program logs one adapter Play transition and
    one timeline stop per play the feed made (its log lines at info level);
  - the MultiSync socket never backs up: its receive queue (/proc/net/udp),
    sampled every second, stays below a quarter of the socket's buffer, and
    the kernel drops nothing on it;
  - the program answers SIGTERM at the end by exiting within --stop-within
    seconds (default 5).
Prints the figures and exits 1 when a check fails.
"""
import argparse
import os
import queue
import re
import signal
import subprocess
import threading
import time

import proc_cost

# A queue this full would mean the listener has fallen behind; at 100
# packets per second a drained socket holds at most a packet or two.
QUEUE_LIMIT_BYTES = 64 * 1024


def expect(feed, word):
    return proc_cost.expect_line(feed.stdout, word)


def udp_socket_state(port):
    """(receive queue bytes, drops) of the UDP socket bound to `port` on
    any address, or None when there is none."""
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local = fields[1]
            if int(local.split(":")[1], 16) != port:
                continue
            rx_queue = int(fields[4].split(":")[1], 16)
            drops = int(fields[12])
            return rx_queue, drops
    return None


def read_log(path):
    with open(path, errors="replace") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("feed")
    parser.add_argument("seconds", nargs="?", type=int, default=600)
    parser.add_argument("--case", required=True, choices=["unpaired", "refused", "rejected"])
    parser.add_argument("--rate", type=int, default=100)
    parser.add_argument("--play", type=int, default=20)
    parser.add_argument("--gap", type=int, default=5)
    parser.add_argument("--stop-within", type=float, default=5.0)
    args = parser.parse_args()

    failures = []
    with proc_cost.temp_folder() as folder:
        feed_args = [os.path.abspath(args.feed), folder, str(args.rate), str(args.seconds), "--unlinked",
                     "--cycle", str(args.play), str(args.gap)]
        if args.case == "rejected":
            feed_args.append("--refuse")
        feed = subprocess.Popen(feed_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        program = None
        try:
            session_base = expect(feed, "service")
            expect(feed, "media")
            port = proc_cost.free_udp_port()
            if args.case == "unpaired":
                config = proc_cost.multisync_config(folder, port, session_base, token=None)
            elif args.case == "refused":
                refusing = f"ws://127.0.0.1:{proc_cost.free_tcp_port()}/source"  # nothing listens there
                config = proc_cost.multisync_config(folder, port, refusing)
            else:
                config = proc_cost.multisync_config(folder, port, session_base)
            program = proc_cost.Program(os.path.abspath(args.program), config, folder)
            feed.stdin.write(f"port {port}\n")
            feed.stdin.flush()
            expect(feed, "linked")
            sampler = proc_cost.Sampler(program.pid)
            sampler.start()
            proc_cost.watch(program, sampler, 60, until=lambda: udp_socket_state(port) is not None)
            if udp_socket_state(port) is None:
                proc_cost.fail("the program never bound the MultiSync port")
            time.sleep(3)  # the start-up work ends

            busy = proc_cost.Sampler(program.pid)
            feed.stdin.write("go\n")
            feed.stdin.flush()
            expect(feed, "playing")
            busy.start()
            max_queue = 0
            max_queue_at = 0.0
            first_drops = udp_socket_state(port)[1]
            drops = first_drops
            # The feed's last line comes when it is done; sample meanwhile.
            lines = queue.Queue()
            reader = threading.Thread(target=lambda: lines.put(feed.stdout.readline()), daemon=True)
            reader.start()
            done = None
            while done is None:
                proc_cost.watch(program, busy, 1.0)
                state = udp_socket_state(port)
                if state is None:
                    failures.append("the MultiSync socket went away during the run")
                    break
                if state[0] > max_queue:
                    max_queue, max_queue_at = state[0], time.monotonic() - busy.start_time
                drops = state[1]
                try:
                    done = lines.get_nowait().split()
                except queue.Empty:
                    pass
            played = busy.finish()
            if not done or len(done) != 8 or done[0] != "sent":
                proc_cost.fail(f"lw_multisync_feed said {' '.join(done or [])!r}")
            packets, plays, stops = int(done[1]), int(done[5]), int(done[7])

            # The last stop is confirmed after a short quiet.
            wanted_stops = stops
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                log = read_log(program.log.name)
                if len(re.findall(r"timeline stop", log)) >= wanted_stops:
                    break
                time.sleep(0.5)

            alive_before_stop = program.alive()
            stop_started = time.monotonic()
            program.process.send_signal(signal.SIGTERM)
            try:
                status = program.process.wait(timeout=args.stop_within)
                stop_s = time.monotonic() - stop_started
            except subprocess.TimeoutExpired:
                status = None
                stop_s = None
            program.stop()
            log = read_log(program.log.name)
        finally:
            if program is not None:
                program.stop()
            feed.stdin.close()
            feed.wait(timeout=30)

    adapter_plays = len(re.findall(r"transition.{0,8}Play \{", log))
    adapter_stops = len(re.findall(r"transition.{0,8}Stop \{", log))
    timeline_starts = len(re.findall(r"timeline start|timeline withheld", log))
    timeline_stops = len(re.findall(r"timeline stop|withheld item ended", log))
    link_lines = len(re.findall(r"lw_uplink", log))

    if not alive_before_stop:
        failures.append("the program had ended before the stop")
    if adapter_plays != plays:
        failures.append(f"{adapter_plays} Play transitions logged for {plays} plays")
    if adapter_stops != stops:
        failures.append(f"{adapter_stops} Stop transitions logged for {stops} stops")
    if timeline_starts < plays:
        failures.append(f"{timeline_starts} timeline starts logged for {plays} plays")
    if timeline_stops < stops:
        failures.append(f"{timeline_stops} timeline stops logged for {stops} stops")
    if max_queue > QUEUE_LIMIT_BYTES:
        failures.append(f"the MultiSync receive queue reached {max_queue} bytes")
    if drops != first_drops:
        failures.append(f"the kernel dropped {drops - first_drops} MultiSync packets")
    if stop_s is None:
        failures.append(f"no exit within {args.stop_within} s of SIGTERM")

    print(f"case {args.case}: {packets} sync packets at {args.rate}/s over {played['seconds']:.0f} s, "
          f"{plays} plays, {stops} stops")
    print(f"logged:       {adapter_plays} Play and {adapter_stops} Stop transitions; "
          f"{timeline_starts} timeline starts, {timeline_stops} timeline stops; {link_lines} link lines")
    print(f"socket:       receive queue at most {max_queue} bytes ({max_queue_at:.0f} s in), "
          f"{drops - first_drops} drops")
    print(f"program:      cpu {played['cpu_percent']:.2f} %, {played['wakeups_per_s']:.1f} wake-ups/s, "
          f"rss {played['rss_mb']:.1f} MB, threads {played['threads']} (max {played['max_threads']})")
    print("stop:         " + (f"exit status {status} {stop_s:.2f} s after SIGTERM" if stop_s is not None
                              else f"still running {args.stop_within} s after SIGTERM"))
    for failure in failures:
        print("FAILED: " + failure)
    print("all checks passed" if not failures else f"{len(failures)} checks failed")
    return 0 if not failures else 1


if __name__ == "__main__":
    raise SystemExit(main())
