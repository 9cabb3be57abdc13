"""What the cost scripts share: the release program started on loopback with
a configuration in a temporary folder, and its cost read from /proc.

The program's HOME and XDG folders point into the temporary folder, so it
never touches the real configuration; every service address of the
configuration is http://127.0.0.1:1, where nothing listens. (Build the
program with the service hosts set to loopback too, as README.md beside this
file says, so that nothing compiled in can reach a real host either.)
A Program made with `offline` is the exception: it runs in a network
namespace with loopback alone (offline_wrapper()), so it may carry the
service names.

Cost over a window, from /proc/<pid>:
  cpu        run time of every thread, dead ones included: the process's
             CPU-time clock (clock_gettime of clock_getcpuclockid(pid)),
             nanoseconds; where that clock cannot be read, user + system
             time from stat, whose total the kernel scales to the same run
             time but gives in whole clock ticks (10 ms: over a 90 s window
             of an idle program, 10 % of its figure)
  run        the scheduler's exact run time of every thread
             (task/<tid>/schedstat, nanoseconds), a thread that ended
             during the window counted up to its last sample
  rss        VmRSS (status) at the end of the window
  threads    Threads (status) at the end of the window
  wake-ups   voluntary + involuntary context switches of every thread
             (task/<tid>/status), a thread that ended during the window
             counted up to its last sample
"""
import functools
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

NOWHERE = "http://127.0.0.1:1"
TICKS = os.sysconf("SC_CLK_TCK")


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def service_settings(folder):
    """The [v2] lines that keep every service address and path on loopback
    and inside `folder`."""
    return (
        f"site_url = {NOWHERE}\n"
        f"bootstrap_url = {NOWHERE}\n"
        f"support_url = {NOWHERE}/support-upload\n"
        f"fpp_api_url = {NOWHERE}/api\n"
        f"state_dir = {folder}/state\n"
        f"lumen_socket = {folder}/lumen.sock\n"
        f"rf_log = {folder}/rf.log\n"
        f"web_port = {free_tcp_port()}\n"
    )


def player_config(player, folder, media):
    """The configuration of a run as `player` ("xschedule" or "fpp") with
    `media` as its media folder, every service address on loopback and every
    other path inside `folder`. As xSchedule, the show folder (made in
    `folder`) names port 1 as xSchedule's web server: its status poll is
    refused. As FPP, no fppd answers."""
    text = "[v2]\n" + service_settings(folder) + f"media_dir = {media}\n"
    if player == "xschedule":
        show = os.path.join(folder, "show")
        os.makedirs(show, exist_ok=True)
        with open(os.path.join(show, "xlights.xschedule"), "w") as f:
            f.write('<?xml version="1.0"?>\n<xSchedule>\n<Options WebServerPort="1"/>\n</xSchedule>\n')
        text += f"player = xschedule\nshow_dir = {show}\nmultisync_port = {free_udp_port()}\n"
    else:
        text += "player = fpp\n"
    return text


def multisync_config(folder, port, authority_url, token="t1"):
    """The configuration of an xSchedule run that follows MultiSync on
    `port`, links to `authority_url` with the static credential `token` (none
    when None), and keeps every other address and path on loopback and inside
    `folder` (whose media/ and show/ hold the show)."""
    credential = f"Token = {token}\n" if token is not None else ""
    return (credential + "[v2]\nplayer = xschedule\n" + service_settings(folder) +
            f"authority_url = {authority_url}\ndisplay_id = d1\n"
            f"media_dir = {folder}/media\nshow_dir = {folder}/show\nmultisync_port = {port}\n")


def expect_line(stream, word):
    """The rest of the next line of `stream`, which must start with `word`."""
    line = stream.readline().strip()
    if not line.startswith(word):
        fail(f"the feed said {line!r}, expected {word!r}")
    return line[len(word):].strip()


# The service hosts a build compiles in (cmake/LwServiceHosts.cmake).
SERVICE_HOST_SETTINGS = ("LW_SITE_HOST", "LW_EDGE_HOST", "LW_LOGS_HOST", "LWTIME_SYNC_HOST", "LWTIME_WS_TIME_HOST",
                         "LWTIME_SECOND_SYNC_HOST", "LWTIME_CLIENT_CONFIG_HOST")
_checked_hosts = set()


def _on_loopback(host):
    name = host.rsplit(":", 1)[0] if host.count(":") == 1 else host
    name = name.strip("[]")
    return name == "localhost" or name == "::1" or name.startswith("127.")


def compiled_hosts(executable):
    """{setting: host} of the service hosts compiled into `executable`, from
    the CMakeCache.txt of the build folder it lies in; None when it lies in
    none (a program copied out of its build)."""
    folder = os.path.dirname(os.path.abspath(executable))
    while True:
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.exists(cache):
            hosts = {}
            with open(cache) as f:
                for line in f:
                    name, _, rest = line.partition(":")
                    if name in SERVICE_HOST_SETTINGS and "=" in rest:
                        hosts[name] = rest.split("=", 1)[1].strip()
            return hosts
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def check_loopback_build(executable):
    """Refuses a program whose compiled-in service hosts are not all on
    loopback: a measurement must never send anything (not even a name
    lookup) off this machine. The build folder's CMakeCache.txt says what
    was compiled in; a program copied out of its build folder must not
    carry the default service names."""
    executable = os.path.abspath(executable)
    if executable in _checked_hosts:
        return
    hosts = compiled_hosts(executable)
    if hosts is not None:
        away = [f"{k}={v}" for k, v in sorted(hosts.items()) if not _on_loopback(v)]
        if away or len(hosts) < len(SERVICE_HOST_SETTINGS):
            fail(f"{executable}: built with service hosts off loopback ({', '.join(away) or 'not all set'});"
                 " build it as this folder's README says, every service host on 127.0.0.1")
    else:
        with open(executable, "rb") as f:
            if b"lumenweft.invalid" in f.read():
                fail(f"{executable}: carries the default service hosts; build it as this folder's README"
                     " says, every service host on 127.0.0.1")
    _checked_hosts.add(executable)


def check_named_build(executable):
    """Refuses a program that is not known to carry service names off
    loopback: the offline state measures what a box pays when those names
    cannot be looked up, which a loopback build never does."""
    hosts = compiled_hosts(executable)
    if not hosts or len(hosts) < len(SERVICE_HOST_SETTINGS) or any(_on_loopback(v) for v in hosts.values()):
        fail(f"{executable}: not a build with the service names (its CMakeCache.txt names them); the offline "
             "state measures the release program (make build-release: build/release)")


# Runs the rest of its command line in a network namespace of its own where
# loopback is the only interface, brought up: checked inside the namespace
# before the exec, so that a wrapper that did not take cannot run the program
# where it could reach out. unshare without --fork execs, so the program
# keeps the pid the caller started.
_OFFLINE_SHELL = 'ip link set lo up && [ "$(ip -o link show | wc -l)" -eq 1 ] && exec "$@"'


@functools.cache
def offline_wrapper():
    """The command that runs what follows it with no network but loopback:
    a new network namespace (as root; otherwise inside a user namespace of
    its own, where this user is root). Fails when unshare or ip is missing
    or the namespace cannot be made; tried once per run of a script."""
    for tool, package in (("unshare", "util-linux"), ("ip", "iproute2")):
        if shutil.which(tool) is None:
            fail(f"{tool} is not installed (apt-get install {package}): the offline state needs it")
    wrapper = ["unshare", "-n" if os.geteuid() == 0 else "-rn", "--", "sh", "-c", _OFFLINE_SHELL, "sh"]
    if subprocess.run([*wrapper, "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        fail("cannot run a program in a network namespace of its own with loopback alone (unshare -n needs root; "
             "unshare -rn needs user namespaces): the offline state needs it")
    return tuple(wrapper)


class Program:
    """The program under measurement, started with `config_text` as its
    configuration file in a fresh temporary folder (behind `prefix`, a
    wrapper such as heaptrack, when given). With `on_line`, its output comes
    through a pipe that a thread copies into the log, calling
    `on_line(line, seconds)` for each line with the time.monotonic() at which
    it was read: a line is seen the moment the program writes it, where
    following the log file would see it a poll later.

    With `offline`, the program runs in a network namespace of its own with
    loopback alone (offline_wrapper()): nothing it sends can leave the
    machine, so it may be a build with the real service names, whose every
    lookup then fails at once, as on a box with no network; the page, the
    players' ports and a config's loopback addresses are the namespace's own
    loopback."""

    def __init__(self, executable, config_text, folder, prefix=(), on_line=None, offline=False):
        if offline:
            prefix = [*offline_wrapper(), *prefix]
        else:
            check_loopback_build(executable)
        self.folder = folder
        home = os.path.join(folder, "home")
        os.makedirs(home, exist_ok=True)
        self.config_path = os.path.join(folder, "connector.conf")
        with open(self.config_path, "w") as f:
            f.write(config_text)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "LW_WEB_BIND": "127.0.0.1",
        }
        # No proxy: requests to loopback go straight there.
        # The log goes to a folder of its own: the program watches the
        # configuration's folder, and every line written there would wake it.
        os.makedirs(os.path.join(folder, "out"), exist_ok=True)
        self.log = open(os.path.join(folder, "out", "program.log"), "w")
        self.started = time.monotonic()
        self.process = subprocess.Popen([*prefix, executable, self.config_path], env=env, cwd=folder,
                                        stdout=self.log if on_line is None else subprocess.PIPE,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self._copier = None
        if on_line is not None:
            self._copier = threading.Thread(target=self._copy, args=(on_line,), daemon=True)
            self._copier.start()

    def _copy(self, on_line):
        for raw in self.process.stdout:
            seen = time.monotonic()
            line = raw.decode(errors="replace")
            self.log.write(line)
            self.log.flush()
            on_line(line, seen)

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.alive():
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self._copier is not None:
            self._copier.join()
            self.process.stdout.close()
        self.log.close()


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def _status_field(text, name):
    for line in text.splitlines():
        if line.startswith(name + ":"):
            return line.split()[1]
    return None


class Sampler:
    """Samples one process; call sample() regularly (every second or so) so
    that threads which come and go are seen."""

    def __init__(self, pid):
        self.pid = pid
        self.switches = {}  # tid -> last seen context switches
        self.names = {}  # tid -> thread name (comm)
        self.run_ns = {}  # tid -> last seen run time (schedstat)
        self.start_switches = None
        self.start_run_ns = None
        self.start_cpu = None
        self.start_time = None
        self.rss_kb = 0
        self.threads = 0
        self.max_threads = 0

    def _cpu_seconds(self):
        try:
            # clock_getcpuclockid(pid): the whole process's scheduler run time.
            return time.clock_gettime(((~self.pid) << 3) | 2)
        except OSError:
            pass
        stat = _read(f"/proc/{self.pid}/stat")
        if stat is None:
            raise RuntimeError("the program is gone")
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime

    def sample(self):
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            text = _read(f"/proc/{self.pid}/task/{tid}/status")
            if text is None:
                continue
            v = _status_field(text, "voluntary_ctxt_switches")
            n = _status_field(text, "nonvoluntary_ctxt_switches")
            if v is not None and n is not None:
                self.switches[tid] = int(v) + int(n)
            self.names[tid] = _status_field(text, "Name") or "?"
            sched = _read(f"/proc/{self.pid}/task/{tid}/schedstat")
            if sched:
                self.run_ns[tid] = int(sched.split()[0])
        status = _read(f"/proc/{self.pid}/status") or ""
        self.rss_kb = int(_status_field(status, "VmRSS") or 0)
        self.threads = int(_status_field(status, "Threads") or 0)
        self.max_threads = max(self.max_threads, self.threads)

    def start(self):
        self.sample()
        self.start_switches = dict(self.switches)
        self.start_run_ns = dict(self.run_ns)
        self.start_cpu = self._cpu_seconds()
        self.start_time = time.monotonic()
        self.max_threads = self.threads

    def finish(self):
        self.sample()
        elapsed = time.monotonic() - self.start_time
        cpu_s = self._cpu_seconds() - self.start_cpu
        wakeups = sum(count - self.start_switches.get(tid, 0) for tid, count in self.switches.items())
        run_s = sum(ns - self.start_run_ns.get(tid, 0) for tid, ns in self.run_ns.items()) / 1e9
        by_thread = {}
        for tid, count in self.switches.items():
            name = self.names.get(tid, "?")
            by_thread[name] = by_thread.get(name, 0) + count - self.start_switches.get(tid, 0)
        return {
            "by_thread": {name: n / elapsed for name, n in by_thread.items()},
            "seconds": elapsed,
            "cpu_s": cpu_s,
            "run_s": run_s,
            "cpu_percent": 100.0 * cpu_s / elapsed,
            "rss_mb": self.rss_kb / 1024.0,
            "threads": self.threads,
            "max_threads": self.max_threads,
            "wakeups": wakeups,
            "wakeups_per_s": wakeups / elapsed,
        }


def watch(program, sampler, seconds, every=1.0, until=None):
    """Samples for `seconds` (or until `until()` is true), failing when the
    program ends."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not program.alive():
            program.log.flush()
            tail = "".join(open(program.log.name, errors="replace").readlines()[-15:])
            raise RuntimeError(f"the program ended early (exit status {program.process.returncode}); "
                               f"the end of its log:\n{tail}")
        if until is not None and until():
            return
        time.sleep(min(every, max(0.0, end - time.monotonic())))
        sampler.sample()


def temp_folder():
    return tempfile.TemporaryDirectory(prefix="lw-cost-")


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)
