#!/usr/bin/env python3
"""The program's first scan of a large media folder: the time to its first
complete catalogue beside sha256sum over the same files, and the process's
peak memory, in one run.

  first_scan.py <program> [--files N] [--size BYTES] [--rounds R]
                [--player xschedule|fpp] [--cache warm|cold] [--after S]
                [--work DIR] [--baseline PROGRAM] [--listed L]

Writes N files (default 50000) of BYTES (default 16384) distinct bytes each
into one media folder of a temporary folder (under --work, default the
system's), dated a minute back so that none is "still being written", and
removes it all at the end. Then, R rounds (default 3), each in turn:
  - sha256sum over every file, as a whole process (one process for all
    files, started in the media folder: `sha256sum --check` of the files'
    digests, written beside the folder as the files were, so that the names
    come from that list and not from a command line, which the system
    limits: 200000 names are too many for one);
  - the release program, as the player --player (default xschedule; fpp:
    no fppd answers) with that folder as its media folder and a state folder
    of its own (no hash cache: a first scan), timed from its start to the
    log line "media catalog updated" whose items are N, the first complete
    catalogue (intermediate catalogues carry fewer items). VmHWM and VmRSS
    are read from /proc/<pid>/status then, and --after seconds (default 5)
    later with Private_Dirty (smaps_rollup) and the count of catalogue
    updates logged.
With --cache warm (the default) every file is read once before the first
round and both sides find them in the page cache; with cold, the page cache
is dropped (/proc/sys/vm/drop_caches, root) before each timed process.

With --listed L (xSchedule only), the show's schedule holds a playlist
whose L audio steps name the first L media files by their paths: the
program's catalogue is then the media folder's list merged with the media
the show lists, as for a show with playlists (the items are still N).

With --baseline, another build of the program (an earlier one, say) runs
in each round too, right after the program, on the same files and in the
same way: its row (marked "base") follows the program's, and the medians
of both peaks and ratios close the run, so that a change is measured
against what it changed in one window. The goals are judged on the program
alone.

Goals: the program within 1.5x sha256sum's time, and a peak (VmHWM) of at
most 64 MiB. The one-minute load average is printed beside each round:
the figures are ratios measured in the same window, but a busy machine
spreads them.
"""
import argparse
import hashlib
import os
import re
import statistics
import subprocess
import sys
import time

import heap_soak
import proc_cost

GOAL_RATIO = 1.5
GOAL_PEAK_MIB = 64.0
DEFAULT_FILES = 50000
CATALOGUE_LINE = "media catalog updated"


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def write_media(folder, count, size, digests=None):
    """`count` files of `size` bytes, each different (a counter in every
    block of 4 KiB of a random pattern), dated a minute back. Returns their
    bare names. With `digests` (a path outside `folder`), each file's SHA-256
    is written there as sha256sum writes it, for `sha256sum --check`."""
    os.makedirs(folder)
    pattern = os.urandom(size)
    names = []
    past = time.time() - 60
    listing = open(digests, "w") if digests else None
    try:
        for i in range(count):
            name = f"s{i:06d}.mp3"
            tag = i.to_bytes(8, "little")
            data = bytearray(pattern)
            for at in range(0, size, 4096):
                data[at:at + 8] = tag
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (past, past))
            names.append(name)
            if listing:
                listing.write(f"{hashlib.sha256(data).hexdigest()}  {name}\n")
    finally:
        if listing:
            listing.close()
    return names


def read_all(folder, names):
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            while f.read(1 << 20):
                pass


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def time_sha256sum(folder, digests):
    """sha256sum hashing every file of `folder`, one process for all of
    them: it checks the list `digests` (as write_media wrote it), reading the
    names from that file, so that no command line limits their count (a
    command line of 200000 names is over the system's argument limit)."""
    start = time.monotonic()
    done = subprocess.run(["sha256sum", "--check", "--quiet", "--strict", digests], cwd=folder,
                          stdout=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        proc_cost.fail(f"sha256sum failed with status {done.returncode}")
    return elapsed


_ITEMS = re.compile(r"items[=:]\s*\"?(\d+)")


def catalogue_items(line):
    """The items of a catalogue update logged on `line`; None when the line
    is not one."""
    if CATALOGUE_LINE not in line:
        return None
    m = _ITEMS.search(line)
    return int(m.group(1)) if m else None


class LogFollower:
    """Reads the program's log as it grows and counts catalogue updates."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = ""
        self.updates = 0
        self.largest = 0

    def complete(self, count):
        """True once a catalogue of `count` items was logged."""
        seen = False
        with open(self.path, errors="replace") as f:
            f.seek(self.offset)
            text = f.read()
            self.offset = f.tell()
        lines = (self.partial + text).split("\n")
        self.partial = lines.pop()
        for line in lines:
            if CATALOGUE_LINE not in line:
                continue
            self.updates += 1
            items = catalogue_items(line)
            if items is not None:
                self.largest = max(self.largest, items)
                seen = seen or items == count
        return seen


def list_in_show(folder, media, count):
    """Rewrites the xSchedule show's schedule (made by player_config) with one
    playlist whose steps play the first `count` media files."""
    steps = "".join(f'<PlayListStep Name="{i}"><PLIAudio AudioFile="{os.path.join(media, f"s{i:06d}.mp3")}"/>'
                    f"</PlayListStep>" for i in range(count))
    with open(os.path.join(folder, "show", "xlights.xschedule"), "w") as f:
        f.write('<?xml version="1.0"?>\n<xSchedule>\n<Options WebServerPort="1"/>\n'
                f'<PlayList Name="Listed">{steps}</PlayList>\n</xSchedule>\n')


def program_round(executable, player, media, count, after, cold, limit, listed=0):
    """One first scan by the program in a fresh folder: a dict of figures."""
    with proc_cost.temp_folder() as folder:
        config = proc_cost.player_config(player, folder, media)
        if listed:
            list_in_show(folder, media, listed)
        if cold:
            drop_caches()
        start = time.monotonic()
        program = proc_cost.Program(executable, config, folder)
        follower = LogFollower(program.log.name)
        try:
            while True:
                if not program.alive():
                    program.log.flush()
                    tail = "".join(open(program.log.name, errors="replace").readlines()[-15:])
                    proc_cost.fail(f"the program ended early (status {program.process.returncode}):\n{tail}")
                if follower.complete(count):
                    break
                if time.monotonic() - start > limit:
                    proc_cost.fail(f"no complete catalogue within {limit:.0f} s "
                                   f"(largest logged: {follower.largest} items)")
                time.sleep(0.01)
            elapsed = time.monotonic() - start
            pid = program.pid
            figures = {
                "seconds": elapsed,
                "hwm_mib": heap_soak.status_kb(pid, "VmHWM") / 1024,
                "rss_mib": heap_soak.status_kb(pid, "VmRSS") / 1024,
            }
            time.sleep(after)
            follower.complete(count)
            figures.update({
                "hwm_after_mib": heap_soak.status_kb(pid, "VmHWM") / 1024,
                "rss_after_mib": heap_soak.status_kb(pid, "VmRSS") / 1024,
                "private_after_mib": heap_soak.private_kb(pid) / 1024,
                "updates": follower.updates,
            })
            return figures
        finally:
            program.stop()


def media_arguments(parser):
    """The arguments this script shares with cached_rescan.py: the program,
    the media folder's files and where they go, and the player."""
    parser.add_argument("program")
    parser.add_argument("--files", type=int, default=DEFAULT_FILES)
    parser.add_argument("--size", type=int, default=16384)
    parser.add_argument("--player", choices=["xschedule", "fpp"], default="xschedule")
    parser.add_argument("--work", default=None, help="folder for the temporary media folder")


def work_folder(base):
    """A temporary folder under `base` (the system's when None), removed at
    the end."""
    return proc_cost.temp_folder() if base is None else _work_folder(base)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    media_arguments(parser)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cache", choices=["warm", "cold"], default="warm")
    parser.add_argument("--after", type=float, default=5.0)
    parser.add_argument("--baseline", default=None, help="another build measured in the same rounds")
    parser.add_argument("--listed", type=int, default=0, help="media files the xSchedule show lists")
    args = parser.parse_args()
    if args.listed and args.player != "xschedule":
        parser.error("--listed is for --player xschedule")
    if args.listed > args.files:
        parser.error("--listed is at most --files")
    executable = os.path.abspath(args.program)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    cold = args.cache == "cold"

    with work_folder(args.work) as work:
        media = os.path.join(work, "media")
        digests = os.path.join(work, "SHA256SUMS")
        started = time.monotonic()
        names = write_media(media, args.files, args.size, digests)
        print(f"{args.files} files of {args.size} bytes written in {time.monotonic() - started:.1f} s; "
              f"page cache {args.cache}; player {args.player}; {args.listed} listed by the show; "
              f"{os.cpu_count()} cores", flush=True)
        if not cold:
            read_all(media, names)
        rows = []
        base_rows = []
        print(f"{'round':>5} {'load':>5} {'sha256sum s':>11} {'program s':>9} {'ratio':>6} {'VmHWM MiB':>9} "
              f"{'RSS MiB':>7} | {'+' + str(args.after) + ' s: VmHWM':>12} {'RSS':>6} {'private':>7} {'updates':>7}",
              flush=True)
        for r in range(args.rounds):
            load = load_average()
            if cold:
                drop_caches()
            reference = time_sha256sum(media, digests)
            p = program_round(executable, args.player, media, args.files, args.after, cold,
                              limit=max(120.0, 60 * reference), listed=args.listed)
            ratio = p["seconds"] / reference
            rows.append((reference, p, ratio))
            print_row(f"{r + 1:5d}", load, reference, p)
            if baseline:
                b = program_round(baseline, args.player, media, args.files, args.after, cold,
                                  limit=max(120.0, 60 * reference), listed=args.listed)
                base_rows.append((reference, b, b["seconds"] / reference))
                print_row(" base", load_average(), reference, b)
        ratios = [row[2] for row in rows]
        peaks = [row[1]["hwm_after_mib"] for row in rows]
        if baseline:
            for label, chosen in (("program", rows), ("base", base_rows)):
                print(f"{label:>7}: median peak {statistics.median(row[1]['hwm_after_mib'] for row in chosen):.1f} MiB "
                      f"({min(row[1]['hwm_after_mib'] for row in chosen):.1f}-"
                      f"{max(row[1]['hwm_after_mib'] for row in chosen):.1f}), "
                      f"median time ratio {statistics.median(row[2] for row in chosen):.2f}")
        ok = statistics.median(ratios) <= GOAL_RATIO and max(peaks) <= GOAL_PEAK_MIB
        print(f"median time ratio {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}), goal "
              f"<= {GOAL_RATIO}; peak {max(peaks):.1f} MiB at most ({1024 * max(peaks) / args.files:.2f} KiB "
              f"per file), goal <= {GOAL_PEAK_MIB:.0f} MiB (for the default {DEFAULT_FILES} files); "
              f"load now {load_average():.2f}: {'met' if ok else 'NOT met'}")
    return 0 if ok else 1


def print_row(label, load, reference, p):
    ratio = p["seconds"] / reference
    print(f"{label} {load:5.2f} {reference:11.2f} {p['seconds']:9.2f} {ratio:6.2f} {p['hwm_mib']:9.1f} "
          f"{p['rss_mib']:7.1f} | {p['hwm_after_mib']:12.1f} {p['rss_after_mib']:6.1f} "
          f"{p['private_after_mib']:7.1f} {p['updates']:7d}", flush=True)


class _work_folder:
    """A temporary folder under `base`, removed at the end."""

    def __init__(self, base):
        import tempfile
        self._dir = tempfile.TemporaryDirectory(prefix="lw-first-scan-", dir=base)

    def __enter__(self):
        return self._dir.name

    def __exit__(self, *exc):
        self._dir.cleanup()
        return False


if __name__ == "__main__":
    sys.exit(main())
