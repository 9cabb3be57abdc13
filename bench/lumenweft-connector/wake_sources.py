"""Wake-ups by source, read from a short strace of an idle process.

  trace(pids, seconds, folder) -> {pid: path of its strace -f -tt -T output}
  sources(path, pid, seconds, names) -> [(label, wake-ups per second)]

A wake-up is the end of a call that put a thread to sleep (epoll_wait, poll,
futex wait, nanosleep, select with a timeout other than zero, read of an
inotify descriptor) that lasted at least WAIT_S. The wake-up is named by the
thread's name and by the first thing the thread does before it sleeps again,
in this order of preference:

  connect A:P      a TCP or UDP connect to A port P (`names` may name the
                   address: {"127.0.0.1:1": "the player's port"})
  inotify          a read of an inotify descriptor (a watched folder changed)
  sends to A:P / receives from A:P
                   the first thing it did on a socket: a send to, or a
                   receive from, the peer A:P of a connected socket (named
                   as connects are: a session, the clock's sync endpoint);
                   "UDP A:P" for an unconnected datagram socket bound to A:P,
                   "a sock_diag query" for the kernel's socket table, read
                   to see whether a port listens; a hand-over between the
                   process's threads through an eventfd or a socket pair
                   (the HTTP worker's requests); followed by what woke it
                   when that was a timer (", on timer ~N ms" or ", on a
                   timer's remainder", as below)
  opens F          it opened (or looked at) the file F first: a task that
                   reads /proc/stat, or tries to open a log it follows;
                   followed by the timer that woke it, as above
  timer ~N ms      the thread woke on its timerfd, armed about N ms before
                   the wake-up (the arm that expired, within 6 % of one of
                   PERIODS_MS): for a task that sleeps again as soon as it
                   wakes, the task's period
  timer armed for a remainder
                   an arm of any other length: what was left of a wait when
                   a sooner timer had fired (an event loop arms its one
                   timerfd for the soonest of its timers)
  ..., nothing due (only re-arms)
                   the timer fired, and the thread did nothing but set it
                   again: the deadline it was armed for had gone (a wait
                   that ended sooner, on an answer, left it armed)
  woke in C, wakes another thread
                   it woke another thread (futex wake) and did nothing else
                   that names a source; C is the call it slept in
  woke in C, nothing else
                   it went back to sleep without a call that names a source
                   (in a futex: handed work by another thread)

The trace decorates every descriptor with what it is (strace -yy), which
names the sockets and the inotify descriptors.

strace slows every system call, so the trace is taken after the measured
window and read only for the split of the wake-ups, never for their cost;
its wake-ups per second are printed beside the count from /proc.
"""
import collections
import os
import re
import subprocess
import time

WAIT_S = 0.0005
# The periods a timer wake-up is named by when its arm lies within
# PERIOD_SLACK of one (the program's idle timers and back-off caps).
PERIODS_MS = [150, 250, 500, 1000, 2000, 5000, 10000, 15000, 20000, 30000, 60000]
PERIOD_SLACK = 0.06
BLOCKING = {"epoll_wait", "epoll_pwait", "poll", "ppoll", "futex", "nanosleep", "clock_nanosleep", "select",
            "pselect6", "read"}
LINE = re.compile(r"^(\d+)\s+(\d+):(\d+):([\d.]+)\s+(.*)$")
CALL = re.compile(r"^(\w+)\((.*)$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
DURATION = re.compile(r"<([\d.]+)>\s*$")
CONNECT = re.compile(r'sin6?_port=htons\((\d+)\).*?(?:inet_addr\("([^"]+)"\)|inet_pton\(AF_INET6, "([^"]+)")')
SETTIME_VALUE = re.compile(r"it_value=\{tv_sec=(\d+), tv_nsec=(\d+)\}")
# The descriptor of a call's first argument as strace -yy shows it:
# 12<TCP:[127.0.0.1:5000->127.0.0.1:41923]>, 7<UDP:[0.0.0.0:32320]>,
# 27<NETLINK:[SOCK_DIAG:123]>, 5<anon_inode:inotify>.
FD = re.compile(r"^(\d+)(?:<(.*?)>)?(?=[,)]|$)")
PEER = re.compile(r"^(?:TCP|TCPv6|UDP|UDPv6):\[(?:\[?[^\]]*?\]?:\d+)->\[?([^\]]*?)\]?:(\d+)\]$")
BOUND = re.compile(r"^(?:UDP|UDPv6):\[\[?([^\]]*?)\]?:(\d+)\]$")
OPENED = re.compile(r'^(?:\d+<[^>]*>|AT_FDCWD[^,]*), "([^"]+)"')
SENDS = {"sendmsg", "sendto", "write", "writev", "sendmmsg"}
RECEIVES = {"recvmsg", "recvfrom", "read", "readv", "recvmmsg"}


def trace(pids, seconds, folder):
    """Traces every pid at once for `seconds`; the outputs go to `folder`
    (never a folder the traced program watches: each line written there
    would wake it)."""
    paths = {}
    tracers = []
    for pid in pids:
        paths[pid] = os.path.join(folder, f"strace-{pid}.txt")
        tracers.append(subprocess.Popen(["strace", "-f", "-tt", "-T", "-qq", "-yy", "-o", paths[pid], "-p", str(pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(seconds)
    for t in tracers:
        t.terminate()
    for t in tracers:
        t.wait()
    return paths


def _calls(path):
    """(tid, name, args and result, start in seconds of the day, duration)
    of each finished call, in order, with unfinished and resumed halves
    joined."""
    pending = {}
    with open(path, errors="replace") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            tid, rest = m.group(1), m.group(5)
            at = int(m.group(2)) * 3600 + int(m.group(3)) * 60 + float(m.group(4))
            if rest.endswith("<unfinished ...>"):
                c = CALL.match(rest)
                if c:
                    pending[tid] = (c.group(1), c.group(2), at)
                continue
            r = RESUMED.match(rest)
            if r:
                name, head, at = pending.pop(tid, (r.group(1), "", at))
                text = head + r.group(2)
            else:
                c = CALL.match(rest)
                if not c:
                    continue
                name, text = c.group(1), c.group(2)
            d = DURATION.search(text)
            yield tid, name, text, at, float(d.group(1)) if d else 0.0


def _slept(name, text, duration):
    if name not in BLOCKING or duration < WAIT_S:
        return False
    if name == "futex":
        return "FUTEX_WAIT" in text
    if name in ("epoll_wait", "epoll_pwait", "poll", "ppoll"):
        # The timeout is the last argument; zero is a look, not a sleep.
        args = text.rsplit(")", 1)[0]
        return not args.rstrip().endswith(", 0")
    return True


def _armed(text):
    """The time a timerfd_settime call arms, in seconds (0: disarmed)."""
    m = SETTIME_VALUE.search(text)
    return int(m.group(1)) + int(m.group(2)) / 1e9 if m else 0.0


def _fd(text):
    """(descriptor number, what strace -yy says it is) of a call's first
    argument."""
    m = FD.match(text)
    return (m.group(1), m.group(2) or "") if m else ("", "")


def _socket_action(actions, names):
    """"sends to A:P (name)" or "receives from A:P (name)" for the first
    send or receive on a socket among `actions`, else None."""
    for name, text in actions:
        if name not in SENDS and name not in RECEIVES:
            continue
        _, what = _fd(text)
        verb = "sends to" if name in SENDS else "receives from"
        if what.startswith("NETLINK:[SOCK_DIAG"):
            return "a sock_diag query (is a port listening?)"
        # Threads of the process hand each other work through an eventfd
        # (an event loop's wake-up) or a socket pair (the HTTP worker's).
        if what == "anon_inode:[eventfd]":
            return "hand-over from another thread (eventfd)" if name in RECEIVES else "wakes another thread (eventfd)"
        if what.startswith("UNIX-STREAM:"):
            return "hand-over from another thread (socket pair)" if name in RECEIVES else \
                "hands work to another thread (socket pair)"
        m = PEER.match(what)
        if m:
            where = f"{m.group(1)}:{m.group(2)}"
            return f"{verb} {where}" + (f" ({names[where]})" if where in names else "")
        m = BOUND.match(what)
        if m:
            return f"{verb} UDP {m.group(1)}:{m.group(2)}"
    return None


def _opened(actions):
    """The file the first open (or stat) among `actions` names: its base
    name, or the whole path under /proc."""
    for name, text in actions:
        if name in ("openat", "open", "newfstatat", "statx", "stat"):
            m = OPENED.match(text)
            path = m.group(1) if m else text.split('"')[1] if text.count('"') >= 2 else ""
            if path:
                return path if path.startswith("/proc/") else os.path.basename(path.rstrip("/")) or path
    return None


def _timer_name(expired):
    ms = expired * 1000
    period = next((p for p in PERIODS_MS if abs(ms - p) <= p * PERIOD_SLACK), None)
    # A timer armed for what was left of a longer wait when a sooner one had
    # fired: its period is not told by the arm.
    return f"timer ~{period} ms" if period is not None else "timer armed for a remainder"


def _label(actions, inotify_fds, names, expired, slept_in):
    connect = next((a for a in actions if a[0] == "connect"), None)
    if connect:
        m = CONNECT.search(connect[1])
        if m:
            where = f"{m.group(2) or m.group(3)}:{m.group(1)}"
            return f"connect {where}" + (f" ({names[where]})" if where in names else "")
    for name, text in actions:
        number, what = _fd(text)
        if name == "read" and (number in inotify_fds or what == "anon_inode:inotify"):
            return "inotify"
    on_socket = _socket_action(actions, names)
    if not on_socket and (opened := _opened(actions)):
        on_socket = f"opens {opened}"
    if on_socket:
        if not expired:
            return on_socket
        timer = _timer_name(expired)
        return f"{on_socket}, on " + ("a timer's remainder" if timer.endswith("remainder") else timer)
    if expired:
        if all(name in ("timerfd_settime", "epoll_wait", "epoll_pwait") for name, _ in actions):
            # The event loop's one timerfd fired for a deadline that no one
            # waits on any more (a wait that ended sooner left it armed).
            return f"{_timer_name(expired)}, nothing due (only re-arms)"
        return _timer_name(expired)
    woke_in = "a futex (another thread's hand-over)" if slept_in == "futex" else slept_in
    if any(name == "futex" and "FUTEX_WAKE" in text for name, text in actions):
        return f"woke in {woke_in}, wakes another thread"
    return f"woke in {woke_in}, nothing else"


def sources(path, pid, seconds, names=None, thread_names=None, inotify_fds=()):
    """[(label, wake-ups per second)], most frequent first; the label starts
    with the thread's name (`thread_names`: tid -> name)."""
    names = names or {}
    thread_names = thread_names or {}
    counts = collections.Counter()
    open_wake = {}  # tid -> (the timer arm that expired at its last wake-up, actions since, the call it slept in)
    arms = []  # (when, seconds armed) of every timerfd_settime of the process
    for tid, name, text, at, duration in _calls(path):
        if name == "timerfd_settime":
            arms.append((at, _armed(text)))
        if _slept(name, text, duration):
            if tid in open_wake:
                expired, actions, slept_in = open_wake[tid]
                counts[(thread_names.get(tid, tid), _label(actions, inotify_fds, names, expired, slept_in))] += 1
            woke = at + duration
            # The last arm that expired when the thread woke (strace's own
            # delay allowed for).
            # (Only an event loop's sleep ends on its timerfd.)
            expired = next((armed for when, armed in reversed(arms) if armed and abs(when + armed - woke) < 0.003),
                           0.0) if name in ("epoll_wait", "epoll_pwait") else 0.0
            open_wake[tid] = (expired, [], name)
        elif tid in open_wake:
            open_wake[tid][1].append((name, text))
    for tid, (expired, actions, slept_in) in open_wake.items():
        if actions:
            counts[(thread_names.get(tid, tid), _label(actions, inotify_fds, names, expired, slept_in))] += 1
    return [(f"{thread} | {label}", n / seconds) for (thread, label), n in counts.most_common()]


def thread_names(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                out[tid] = f.read().strip()
        except OSError:
            pass
    return out


def inotify_fds(pid):
    out = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if "inotify" in os.readlink(f"/proc/{pid}/fd/{fd}"):
                out.add(fd)
        except OSError:
            pass
    return out
