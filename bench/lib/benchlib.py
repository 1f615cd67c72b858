"""What bench/fleet and bench/faults share: a run directory with test certificates, the peers of
the service (the fixtures of tests/fixtures, started and stopped), listeners on the cameras' LAN
addresses, the database script and settings file of a run, the service started on them, its
console lines read as they come, and /proc readings of a process.

Python 3 standard library only. Everything listens on loopback addresses."""

import json
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def log(text):
    print(text, file=sys.stderr, flush=True)


def build(targets=("norvane", "fake_encoder")):
    """Runs scripts/setup and builds the targets in build/ (the default build type)."""
    subprocess.run([os.path.join(ROOT, "scripts", "setup")], check=True)
    build_dir = os.path.join(ROOT, "build")
    out = subprocess.run(
        "{ [ -f build/build.ninja ] || cmake -S . -B build -G Ninja; } && cmake --build build --target "
        + " ".join(targets), shell=True, cwd=ROOT, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stdout + out.stderr)
        raise SystemExit("building %s failed" % ", ".join(targets))
    return os.path.join(build_dir, "norvane"), os.path.join(build_dir, "tests", "helpers", "fake_encoder")


# ---------------------------------------------------------------------------------------------
# The run directory and the peers

class Run:
    """A run directory with its certificates and every process started for it. stop() ends them
    all; the fixtures also end by themselves when this process ends (their standard input closes)."""

    def __init__(self, name, keep=False):
        self.dir = tempfile.mkdtemp(prefix="norvane-%s-" % name)
        self.keep = keep
        self.procs = []
        self.threads = []
        subprocess.run(["bash", os.path.join(FIXTURES, "make_test_certs.sh"), os.path.join(self.dir, "certs")],
                       check=True, stdout=subprocess.DEVNULL)
        self.ca = self.path("certs", "ca.pem")
        self.cert = self.path("certs", "server.pem")
        self.key = self.path("certs", "server.key")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, name, argv, env=None):
        """Starts a fixture, waits for its "PORT <n>" line, gives (process, port)."""
        out = self.path(name + ".out")
        with open(out, "w") as o, open(self.path(name + ".err"), "w") as e:
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=o, stderr=e, env=env)
        self.procs.append(proc)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(out) as f:
                for line in f:
                    if line.startswith("PORT "):
                        return proc, int(line.split()[1])
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        with open(self.path(name + ".err")) as f:
            raise RuntimeError("the %s fixture did not start: %s" % (name, f.read()[-2000:]))

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def python_fixture(script, *args):
    return [sys.executable, os.path.join(FIXTURES, script)] + [str(a) for a in args]


def start_gelf(run, name="gelf"):
    """The GELF receiver on UDP 12201 of the first free loopback address; gives (proc, host)."""
    for host in ["127.0.0.1"] + ["127.0.77.%d" % i for i in range(1, 40)]:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind((host, 12201))
        except OSError:
            continue
        finally:
            probe.close()
        try:
            proc, _ = run.start(name, python_fixture("gelf_receiver.py", "--address", host, "--port", 12201,
                                                    "--output", run.path(name + ".jsonl")))
            return proc, host
        except RuntimeError:
            run.procs.pop()
    raise RuntimeError("no loopback address is free at UDP port 12201")


def start_tds(run, script_path, password, port=0, name="tds"):
    return run.start(name, python_fixture("tds_server.py", "--port", port, "--cert", run.cert, "--key", run.key,
                                          "--script", script_path, "--log", run.path(name + ".jsonl"),
                                          "--user", "norvane", "--password", password))


def start_time_service(run, port=0, tls=True, name="time"):
    # The service's clock runs from 00:05 of today: no cooling window (they begin at 01:00) falls
    # into the next 55 minutes, so the measurement sees the service at its steady work.
    args = ["--port", port, "--start", "00:05:00", "--log", run.path(name + ".jsonl")]
    if tls:
        args += ["--tls", run.cert, run.key]
    return run.start(name, python_fixture("time_server.py", *args))


def start_media_server(run, password, port=0, tls=True, name="media"):
    args = ["--port", port, "--user", "norvane", "--password", password, "--present-all",
            "--log", run.path(name + ".jsonl")]
    if tls:
        args += ["--tls", run.cert, run.key]
    return run.start(name, python_fixture("media_server.py", *args))


class LanListeners:
    """TCP listeners standing in for the cameras at their LAN addresses: each accepts and closes,
    which is all that the service's reachability probe asks of a camera."""

    def __init__(self, addresses, port=554):
        self.accepted = 0
        self.sel = selectors.DefaultSelector()
        self.socks = []
        for address in addresses:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
            s.listen(64)
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ)
            self.socks.append(s)
        self.stopped = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.stopped:
            for key, _ in self.sel.select(0.5):
                try:
                    conn, _ = key.fileobj.accept()
                    conn.close()
                    self.accepted += 1
                except OSError:
                    pass

    def close(self):
        self.stopped = True
        for s in self.socks:
            s.close()


def lan_address(i, net=0):
    """The LAN address of camera i (0-based): 127.net.1.1, 127.net.1.2, ... 127.net.1.250, 127.net.2.1, ..."""
    return "127.%d.%d.%d" % (net, 1 + i // 250, 1 + i % 250)


def free_lan_net(port=554):
    """The first net (second byte of 127.x.y.z) whose first camera address is free at port, so
    that runs side by side keep apart."""
    for net in range(0, 250):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((lan_address(0, net), port))
            return net
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no loopback net is free at port %d" % port)


# ---------------------------------------------------------------------------------------------
# Database, settings, the service

CLIENT_TEMPLATE = "-nostdin -stats --cr --interval 1000 -rtsp_transport tcp -i {source} -an -c:v copy -f rtsp {target}"
SERVER_TEMPLATE = "-nostdin -stats --cr --interval 1000 -i {source} -c:v copy -f hls {target}"


def write_database(path, centre_uid, camera_ids, media_url, server_camera=None, net=0):
    """The database of a run: the templates, centre 1 with the cameras (enabled, holidays NULL),
    and, when server_camera is given, that camera in centre 2 for a server-mode run."""
    rows = []
    for i, cid in enumerate(camera_ids):
        lan = lan_address(i, net)
        rows.append("insert into dbo.cameras values (N'%s', 1, N'Camera %d', N'%s', N'code%d', NULL, N'08:00:00', "
                    "N'18:00:00', N'rtsp://127.0.0.1:8554/public-%s', 1, N'%s', N'rtsp://127.0.0.1:8554/cam-%s', 1, 0);"
                    % (cid, i + 1, lan, i + 1, cid, lan, cid))
    if server_camera:
        rows.append("insert into dbo.cameras values (N'%s', 2, N'Server camera', N'127.0.0.1', N'codes', NULL, "
                    "N'08:00:00', N'18:00:00', N'rtsp://127.0.0.1:8554/public', 1, N'127.0.0.1', "
                    "N'rtsp://127.0.0.1:8554/cam-server', 1, 0);" % server_camera)
    with open(path, "w") as f:
        f.write("""create table dbo.app_config (category nvarchar(50), [key] nvarchar(100), value nvarchar(max));
insert into dbo.app_config values (N'norvane', N'ffmpeg.client', N'%s');
insert into dbo.app_config values (N'norvane', N'ffmpeg.server', N'%s');
GO
create table dbo.[training-centers] (id int, uid nvarchar(100), center_name nvarchar(200), stream_server nvarchar(100));
insert into dbo.[training-centers] values (1, N'%s', N'Bench Centre', N'bench-media');
insert into dbo.[training-centers] values (2, N'%s-server', N'Bench Server Centre', N'bench-media');
GO
create table streaming_servers (server_name nvarchar(100), api_url nvarchar(400));
insert into streaming_servers values (N'bench-media', N'%s');
GO
create table dbo.cameras (id nvarchar(50), training_center_id int, name nvarchar(100), ip_address nvarchar(50),
  code nvarchar(100), holidays nvarchar(400), start_time nvarchar(8), end_time nvarchar(8),
  public_stream nvarchar(400), static_ip bit, lan_ip nvarchar(50), publish_url nvarchar(400), enabled bit,
  force_start bit);
%s
""" % (CLIENT_TEMPLATE, SERVER_TEMPLATE, centre_uid, centre_uid, media_url, "\n".join(rows)))


def write_settings(path, db_port, db_password, ca, time_url, log_host, media_password):
    with open(path, "w") as f:
        for mode in ("client", "server"):
            f.write('[%s]\ndatabase_server = "127.0.0.1"\ndatabase_port = %d\ndatabase = "norvane"\n'
                    'login = "norvane"\npassword = "%s"\nca_file = "%s"\ntime_service_url = "%s"\n'
                    'log_host = "%s"\n\n' % (mode, db_port, db_password, ca, time_url, log_host))
        f.write('[media_server]\nuser = "norvane"\npassword = "%s"\n' % media_password)
    os.chmod(path, 0o600)


def secret():
    return os.urandom(9).hex()


CONSOLE_LINE = re.compile(r"^\[([^\]]*)\]\[(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)\] ?(.*)$")


def classify(tag, message):
    """The kind of a console line of the service, from what the cycles write."""
    if tag == "FATAL":
        return "fatal"
    if tag == "SERVER":
        return "server"
    if message.startswith("[TELNET] "):
        return "probe"
    if message == "TIME OFF":
        return "timeoff"
    if message.startswith("[Stream] "):
        return "present"
    if message == "Stream Path Doesn't Exists":
        return "absent"
    if message.endswith("] Frame Freeze Detected"):
        return "freeze"
    if " Killing Process " in message:
        return "kill"
    if message.startswith("COOLING MODE ON"):
        return "cooling"
    if message == "" or message.startswith("frame=") or message.startswith("input #"):
        return "latest"  # the frame check's first line: the encoder's latest line
    return "other"


class Window:
    """What the console showed between two moments: line counts by kind and, per stream, the
    times of its schedule-cycle lines (probe or time off) and its frame-check lines."""

    def __init__(self):
        self.start = time.monotonic()
        self.end = None
        self.counts = {}
        self.sched = {}
        self.watch = {}
        self.samples = {}  # kind -> a few example messages
        self.events = []  # (time, tag, kind) of every line

    def add(self, t, tag, kind, message):
        self.counts[kind] = self.counts.get(kind, 0) + 1
        self.events.append((t, tag, kind))
        if kind in ("probe", "timeoff"):
            self.sched.setdefault(tag, []).append(t)
        elif kind == "latest":
            self.watch.setdefault(tag, []).append(t)
        if kind in ("fatal", "other", "kill"):
            # A few distinct messages, the camera ids taken out so that one failure shows once.
            text = message.replace(tag, "<id>")[:300]
            seen = self.samples.setdefault(kind, [])
            if len(seen) < 4 and text not in seen:
                seen.append(text)


def period_stats(times_by_stream):
    """Median, 95th percentile and largest interval between successive lines of one stream,
    over every stream, in ms; None when no stream has two lines."""
    gaps = []
    for times in times_by_stream.values():
        gaps.extend(b - a for a, b in zip(times, times[1:]))
    if not gaps:
        return None
    gaps.sort()
    return {"median": 1000 * gaps[len(gaps) // 2], "p95": 1000 * gaps[int(len(gaps) * 0.95)],
            "max": 1000 * gaps[-1], "n": len(gaps)}


class Service:
    """The service started with a settings file, its console read line by line as it comes.
    The encoders it starts outlive it (it has no shutdown); kill_encoders() ends them."""

    def __init__(self, run, exe, args, settings, name="norvane", env_extra=None):
        self.run = run
        self.exe = exe
        self.bin_dir = os.path.dirname(exe)
        self.name = name
        env = dict(os.environ)
        env["NORVANE_SETTINGS"] = settings
        # HTTPS peers are checked against the system's store; this run's test CA stands in for it.
        env["SSL_CERT_FILE"] = run.ca
        env.pop("SSL_CERT_DIR", None)
        env.update(env_extra or {})
        self.console = open(run.path(name + ".console"), "a")
        self.proc = subprocess.Popen([exe] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, cwd=self.bin_dir)
        self.pid = self.proc.pid
        self.lock = threading.Lock()
        self.window = Window()
        self.all_counts = {}
        self.last_line = {}
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            t = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.console.write("%.3f %s\n" % (t, line))
            m = CONSOLE_LINE.match(line)
            if not m:
                continue
            tag, message = m.group(1), m.group(3)
            kind = classify(tag, message)
            with self.lock:
                self.window.add(t, tag, kind, message)
                self.all_counts[kind] = self.all_counts.get(kind, 0) + 1
                self.last_line[kind] = t
        self.console.flush()

    def new_window(self):
        """Ends the current console window and starts the next one; gives the one that ended."""
        with self.lock:
            done, self.window = self.window, Window()
        done.end = self.window.start
        self.console.flush()
        return done

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)
        self.console.flush()

    def encoders(self):
        return encoder_pids(self.bin_dir)

    def kill_encoders(self):
        for pid in encoder_pids(self.bin_dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def encoder_pids(directory, prefix="cam-encoder-"):
    """Processes whose executable lies in directory and begins with prefix."""
    pids = []
    start = os.path.join(directory, prefix)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry).startswith(start):
                pids.append(int(entry))
        except OSError:
            pass
    return pids


def encoder_names(directory):
    """Process name (the executable's file name) for every encoder running from directory."""
    names = {}
    for pid in encoder_pids(directory):
        try:
            names.setdefault(os.path.basename(os.readlink("/proc/%d/exe" % pid)).replace(" (deleted)", ""),
                             []).append(pid)
        except OSError:
            pass
    return names


# ---------------------------------------------------------------------------------------------
# /proc readings

def read_proc(pid):
    """CPU ticks of the process itself (utime + stime, no children), RSS in kB, threads, open
    fds, and its zombie children; None when the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        fields = stat[stat.rindex(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12])
        rss_kb = int(fields[21]) * PAGE_KB
        threads = int(fields[17])
        fds = len(os.listdir("/proc/%d/fd" % pid))
        status = {}
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(("RssAnon:", "RssFile:", "RssShmem:")):
                    status[line.split(":")[0]] = int(line.split()[1])
    except (OSError, ValueError):
        return None
    return {"ticks": ticks, "rss_kb": rss_kb, "threads": threads, "fds": fds, "zombies": zombie_children(pid),
            "anon_kb": status.get("RssAnon", 0), "file_kb": status.get("RssFile", 0), "t": time.monotonic()}


def zombie_children(pid):
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            rest = stat[stat.rindex(")") + 2:].split()
            if rest[0] == "Z" and int(rest[1]) == pid:
                count += 1
        except (OSError, ValueError):
            pass
    return count


class Sampler:
    """Reads a process once a second in the background and sums up windows of those readings."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.lock = threading.Lock()
        self.stopped = False
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while not self.stopped:
            s = read_proc(self.pid)
            if s is None:
                return
            with self.lock:
                self.samples.append(s)
            time.sleep(1.0)

    def stop(self):
        self.stopped = True

    def summary(self, start, end):
        """CPU share of one core, RSS, threads, fds between two monotonic moments."""
        with self.lock:
            inside = [s for s in self.samples if start - 0.6 <= s["t"] <= end + 0.6]
        if len(inside) < 2:
            return None
        a, b = inside[0], inside[-1]
        span = b["t"] - a["t"]
        return {
            "cpu_percent": 100.0 * (b["ticks"] - a["ticks"]) / CLK_TCK / span if span > 0 else 0.0,
            "rss_mb": b["rss_kb"] / 1024.0,
            "rss_max_mb": max(s["rss_kb"] for s in inside) / 1024.0,
            "rss_anon_mb": b["anon_kb"] / 1024.0, "rss_file_mb": b["file_kb"] / 1024.0,
            "threads": b["threads"], "threads_max": max(s["threads"] for s in inside),
            "threads_min": min(s["threads"] for s in inside),
            "fds": b["fds"], "fds_max": max(s["fds"] for s in inside), "fds_min": min(s["fds"] for s in inside),
            "zombies_max": max(s["zombies"] for s in inside), "zombies_end": b["zombies"],
            "span_s": span,
        }


# ---------------------------------------------------------------------------------------------
# Peer logs

class JsonLog:
    """A fixture's JSON-lines log read as it grows; each entry gets the reading's time when it
    has none of its own ("time", seconds since the epoch)."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.entries = []  # (monotonic time, entry)
        self.partial = ""
        self.lock = threading.Lock()
        self.stopped = False
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while not self.stopped:
            self.poll()
            time.sleep(0.2)

    def poll(self):
        try:
            with open(self.path) as f:
                f.seek(self.offset)
                data = f.read()
                self.offset = f.tell()
        except OSError:
            return
        now_mono, now_wall = time.monotonic(), time.time()
        data = self.partial + data
        lines = data.split("\n")
        self.partial = lines.pop()
        got = []
        for line in lines:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            t = now_mono - (now_wall - entry["time"]) if isinstance(entry, dict) and "time" in entry else now_mono
            got.append((t, entry))
        with self.lock:
            self.entries.extend(got)

    def between(self, start, end, keep=True):
        with self.lock:
            inside = [e for e in self.entries if start <= e[0] < end]
            if not keep:
                self.entries = [e for e in self.entries if e[0] >= end]
        return inside

    def stop(self):
        self.stopped = True


class LineCounter:
    """Counts the lines of a growing file (the GELF receiver's records) as they come."""

    def __init__(self, path):
        self.log = JsonLog(path)

    def between(self, start, end, keep=True):
        return self.log.between(start, end, keep)


# ---------------------------------------------------------------------------------------------
# A whole environment: peers, database, settings and a program directory

class Environment:
    """The peers of one centre of `cameras` cameras (ids prefix + number), the settings file that
    names them, and a program directory holding a copy of the service (client mode puts the
    encoder copies beside the program). front(name, port) may put something between the service
    and the time service or the media server (bench/faults does); it gives the port to use."""

    def __init__(self, run, exe, encoder, cameras, prefix, server_camera=True, front=None, log_host=None):
        self.run = run
        self.encoder = encoder
        self.prefix = prefix
        self.ids = ["%s%03d" % (prefix, i + 1) for i in range(cameras)]
        self.centre = prefix + "-centre"
        self.server_camera = prefix + "srv" if server_camera else None
        self.db_password = secret()
        self.media_password = secret()
        front = front or (lambda name, port: port)
        self.gelf, self.gelf_host = start_gelf(run)
        self.time_proc, self.time_port = start_time_service(run)
        self.media_proc, self.media_port = start_media_server(run, self.media_password)
        self.time_front = front("time", self.time_port)
        self.media_front = front("media", self.media_port)
        self.db_script = run.path("database.sql")
        self.net = free_lan_net()
        write_database(self.db_script, self.centre, self.ids, "https://127.0.0.1:%d" % self.media_front,
                       self.server_camera, self.net)
        self.db_proc, self.db_port = start_tds(run, self.db_script, self.db_password)
        self.lan = LanListeners([lan_address(i, self.net) for i in range(cameras)])
        self.settings = run.path("norvane.toml")
        write_settings(self.settings, self.db_port, self.db_password, run.ca,
                       "https://127.0.0.1:%d" % self.time_front, log_host or self.gelf_host, self.media_password)
        self.bin = run.path("bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "norvane")
        shutil.copy2(exe, self.exe)
        self.logs = {"time": JsonLog(run.path("time.jsonl")), "media": JsonLog(run.path("media.jsonl")),
                     "tds": JsonLog(run.path("tds.jsonl")), "gelf": JsonLog(run.path("gelf.jsonl"))}

    def client_args(self):
        return ["--mode", "client", "--id", self.centre, "--ffmpeg", self.encoder]

    def server_args(self):
        live, root = self.run.path("live"), self.run.path("service")
        os.makedirs(live, exist_ok=True)
        os.makedirs(root, exist_ok=True)
        return ["--mode", "server", "--camName", self.server_camera, "--liveOutput", live, "--serviceRoot", root,
                "--ffmpeg", self.encoder]

    def kill_tds(self):
        self.db_proc.kill()
        self.db_proc.wait()

    def start_tds_again(self, script=None, name="tds-again"):
        """Starts the database fixture again on its port (with another script, when given)."""
        for _ in range(50):
            try:
                self.db_proc, _ = start_tds(self.run, script or self.db_script, self.db_password, port=self.db_port,
                                            name=name)
                break
            except RuntimeError:
                time.sleep(0.2)  # the port may still be held for a moment
        self.logs["tds"].stop()
        self.logs["tds"] = JsonLog(self.run.path(name + ".jsonl"))

    def peer_rates(self, start, end, lan_before, lan_after, keep=False):
        """Requests per second to each peer between two monotonic moments, and the watchdog's
        pace seen at the media server (the interval between two requests for one path)."""
        span = end - start
        out = {}
        media = self.logs["media"].between(start, end, keep)
        times = self.logs["time"].between(start, end, keep)
        tds = self.logs["tds"].between(start, end, keep)
        gelf = self.logs["gelf"].between(start, end, keep)
        out["time_rps"] = len(times) / span
        out["media_rps"] = len(media) / span
        out["db_statements_ps"] = sum(1 for _, e in tds if e.get("event") in ("rpc", "batch")) / span
        out["db_logins_ps"] = sum(1 for _, e in tds if e.get("event") == "login") / span
        out["gelf_ps"] = len(gelf) / span
        out["probe_ps"] = (lan_after - lan_before) / span
        out["db_period"] = period_stats({"db": [t for t, e in tds if e.get("event") in ("rpc", "batch")]})
        by_path = {}
        for t, e in media:
            by_path.setdefault(e.get("path"), []).append(t)
        out["media_period"] = period_stats(by_path)
        out["media_status"] = {}
        for _, e in media:
            out["media_status"][str(e.get("status"))] = out["media_status"].get(str(e.get("status")), 0) + 1
        return out

    def stop(self):
        self.lan.close()
        for l in self.logs.values():
            l.stop()
