#!/usr/bin/env python3
"""zept-speedtest against measurement-peer beside iperf3, in one run:

1. loopback: download and upload over TCP, TLS, WebSocket and WebSocket over TLS beside
   `iperf3 -P 4` and four single-stream iperf3 processes: throughput, client and server CPU
   seconds per Gbit moved, each program's own peak memory (VmHWM), the ratios to iperf3 and of
   each transport to plain TCP; plain TCP with 1, 2, 4 and 8 connections when zept-speedtest has
   a connection-count option; with --runs N the median and the range (min-max) over N runs;
2. heap allocations per MB moved, through zept-speedtest and measurement-peer as a user runs
   them (the LD_PRELOAD counter of --alloc-counter), per transport and direction;
3. round trips: ping's median on loopback beside zept-speedtest's RTT TCP and RTT UDP medians;
4. busy client core: the RTT UDP median with the client on one core alone and beside three busy
   loops on it, ping beside it the same way;
5. shaped links: network namespaces joined by veth pairs, tc tbf at 100 and 500 Mbit/s, with no
   delay and with 20 ms of round trip added in a middle namespace (netem where the kernel has it,
   else the bench's own delay relay of --delay-relay), the speed test beside iperf3 on the same
   link against the shaped rate and the TCP goodput ceiling; with --runs N each row's median and
   range over N runs.

usage: speedtest_vs_iperf3.py MEASUREMENT_PEER ZEPT_SPEEDTEST [SECONDS] [--runs N] [--rtt-echo PROGRAM]
           [--alloc-counter LIBRARY] [--delay-relay PROGRAM] [--shaped-seconds N]

Every process it starts it stops itself (by its own process id); the temporary directory and
the network namespaces it makes (named after its pid) are the only things it removes, also
after Ctrl-C or SIGTERM.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

STREAMS = 4
# The run's temporary directory (logs, port files, certificates, allocation counts).
WORK = None
CONNECTION_COUNTS = (1, 2, 4, 8)
# Streams of the like-for-like table.
LIKE_STREAMS = (4, 1)
# zept-speedtest's option for the number of parallel connections (absent: that table is skipped).
CONNECTION_OPTION = "--connections"
# A TCP segment's payload (1500 - 20 IP - 20 TCP - 12 timestamps) in the frame tbf counts.
GOODPUT_SHARE = 1448.0 / 1514.0


class BenchFailure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_mib(pid):
    """The process's own high-water mark of resident memory (ru_maxrss of a child would also
    count the forked Python image it started from)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def cpu_of(pid):
    """CPU seconds (user + system) of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_measured(argv, bound=120, **kwargs):
    """Runs argv to its end (killed after `bound` seconds); (exit code, stdout, CPU seconds,
    peak RSS in MiB) of that process."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kwargs)
    peak = [0.0]
    done = threading.Event()

    def sample():
        while not done.wait(0.05):
            peak[0] = max(peak[0], peak_mib(proc.pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    timer = threading.Timer(bound, proc.kill)
    timer.start()
    status = None
    try:
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        timer.cancel()
        done.set()
        sampler.join()
        if status is None:
            proc.kill()
            proc.wait()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out, usage.ru_utime + usage.ru_stime, peak[0]


class Processes:
    """The long-running processes the bench started; stop_all() ends each by its own pid."""

    def __init__(self):
        self.running = []

    def start(self, argv, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, **kwargs)
        self.running.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.running:
            self.running.remove(proc)

    def stop_all(self):
        for proc in list(self.running):
            self.stop(proc)


class Peer:
    def __init__(self, proc, ports, host="127.0.0.1"):
        self.proc, self.ports, self.host = proc, ports, host


def start_peer(procs, peer_bin, work, name, extra, prefix=(), listen=None, env=None):
    port_file = os.path.join(work, name + ".ports")
    # A peer of the same name started before (an earlier run) left its ports here: read them and
    # the client would dial a peer that has gone.
    if os.path.exists(port_file):
        os.remove(port_file)
    # Likewise the TLS identity that peer made in the bench's work folder: the peer makes a new
    # one only in a folder that is not there yet.
    if "--generate-tls" in extra:
        identity = extra[extra.index("--generate-tls") + 1]
        if os.path.isdir(identity) and os.path.dirname(os.path.abspath(identity)) == os.path.abspath(work):
            shutil.rmtree(identity)
    args = list(prefix) + [peer_bin, "--port-file", port_file, "--threads", "8", "--secret", "bench"] + extra
    if listen:
        args += ["--listen", listen]
    proc = procs.start(args, env=env)
    # Up to 30 s: a peer that makes its TLS identity first takes a while on a loaded machine.
    for _ in range(600):
        if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
            with open(port_file) as f:
                return Peer(proc, json.loads(f.readline()), listen or "127.0.0.1")
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    procs.stop(proc)
    raise BenchFailure("measurement-peer did not start (%s)" % name)


def zept_args(client_bin, peer, host, seconds, flags, direction):
    args = [client_bin, "--host", host or peer.host, "--port", str(peer.ports["tcp"]), "--secret", "bench",
            "--json", "-"]
    # zept-speedtest refuses an option of a phase it leaves out.
    udp = ["--udp-port", str(peer.ports["udp"])]
    down = ["--download-seconds", str(seconds)]
    up = ["--upload-seconds", str(seconds)]
    if direction == "download":
        args += down + ["--no-upload", "--no-rtt-tcp", "--no-rtt-udp"]
    elif direction == "upload":
        args += up + ["--no-download", "--no-rtt-tcp", "--no-rtt-udp"]
    elif direction == "rtt":
        args += udp + ["--no-download", "--no-upload"]
    else:
        args += udp + down + up
    return args + list(flags)


def zept(client_bin, peer, direction, seconds, transport=None, flags=(), prefix=(), env=None):
    transport = transport or {}
    args = list(prefix) + zept_args(client_bin, peer, transport.get("host"), seconds,
                                    list(transport.get("flags", [])) + list(flags), direction)
    before = cpu_of(peer.proc.pid)
    code, out, cpu, rss = run_measured(args, env=env)
    if code != 0:
        raise BenchFailure("zept-speedtest failed (%s %s): exit %d" % (direction, " ".join(args[len(prefix) + 1:]), code))
    doc = json.loads(out)
    result = {"cpu": cpu, "rss": rss, "server_cpu": cpu_of(peer.proc.pid) - before, "doc": doc}
    if direction in ("download", "upload"):
        part = doc["dl" if direction == "download" else "ul"]
        result.update(gbps=part["bps"] / 1e9, gbit=part["bytes"] * 8 / 1e9, bytes=part["bytes"])
    return result


def iperf(iperf_bin, direction, seconds, processes=1, streams=STREAMS, server_prefix=(), client_prefix=(),
          host="127.0.0.1", procs=None):
    """iperf3 with `streams` streams: one process with -P (processes=1), or that many processes
    of one stream each, all at once; their figures summed."""
    per_process = streams if processes == 1 else 1
    servers, ports = [], []
    owned = procs or Processes()
    try:
        logs = []
        for _ in range(processes):
            port = free_port() if not server_prefix else 5201 + len(ports)
            while port in ports:
                port = free_port()
            ports.append(port)
            log = tempfile.mktemp(prefix="iperf3-server-%d-" % port, suffix=".log", dir=WORK)
            logs.append(log)
            servers.append(owned.start(list(server_prefix) + [iperf_bin, "-s", "-1", "-B", host, "-p", str(port),
                                                              "--logfile", log, "--forceflush"]))
        # A loaded machine can take a while to start them: each says when it listens.
        deadline = time.monotonic() + 20
        for log, server in zip(logs, servers):
            while not (os.path.exists(log) and "listening" in open(log).read()):
                if server.poll() is not None or time.monotonic() > deadline:
                    raise BenchFailure("iperf3 server did not start")
                time.sleep(0.02)
        results = [None] * processes

        def client(i):
            args = list(client_prefix) + [iperf_bin, "-c", host, "-p", str(ports[i]), "-P", str(per_process),
                                          "-t", str(seconds), "-J"]
            if direction == "download":
                args.append("-R")
            results[i] = run_measured(args, bound=seconds + 30)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(processes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        total = {"gbps": 0.0, "gbit": 0.0, "cpu": 0.0, "rss": 0.0, "server_cpu": 0.0}
        for code, out, cpu, rss in results:
            doc = json.loads(out) if out else {}
            if code != 0 or "sum_received" not in doc.get("end", {}):
                raise BenchFailure("iperf3 failed (%s): %s" % (direction, doc.get("error", "exit %d" % code)))
            received = doc["end"]["sum_received"]
            total["gbps"] += received["bits_per_second"] / 1e9
            total["gbit"] += received["bytes"] * 8 / 1e9
            total["cpu"] += cpu
            total["rss"] = max(total["rss"], rss)
        for server in servers:
            _, status, usage = os.wait4(server.pid, 0)
            server.returncode = os.waitstatus_to_exitcode(status)
            owned.running.remove(server)
            total["server_cpu"] += usage.ru_utime + usage.ru_stime
        return total
    finally:
        for server in servers:
            owned.stop(server)


# ---- figures over several runs ----

def spread(values, spec="%.2f"):
    """One figure, or over several runs its median and [min-max]."""
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    if len(values) == 1:
        return spec % values[0]
    return (spec + " [" + spec + "-" + spec + "]") % (statistics.median(values), min(values), max(values))


def per_gbit(m, key):
    return m[key] / m["gbit"] if m["gbit"] else None


def ratio(a, b):
    return a / b if a is not None and b else None


class Runs:
    """Rows of figures collected over the runs, printed in the order first seen."""

    def __init__(self):
        self.rows = {}

    def add(self, row, **figures):
        entry = self.rows.setdefault(row, {})
        for key, value in figures.items():
            entry.setdefault(key, []).append(value)

    def get(self, row, key):
        return self.rows.get(row, {}).get(key, [])


def loopback_run(runs, args, iperf_bin, started, transports, connection_option):
    for direction in ("download", "upload"):
        ref = iperf(iperf_bin, direction, args.seconds)
        ref4 = iperf(iperf_bin, direction, args.seconds, processes=STREAMS)
        for name, m in (("iperf3 -P %d %s" % (STREAMS, direction), ref),
                        ("%d iperf3 processes %s" % (STREAMS, direction), ref4)):
            runs.add(name, gbps=m["gbps"], client=per_gbit(m, "cpu"), server=per_gbit(m, "server_cpu"), rss=m["rss"])
        figures = {}
        for label, key, transport in transports:
            m = figures[key] = zept(args.zept, started[key], direction, args.seconds, transport)
            row = "zept %s %s" % (label, direction)
            runs.add(row, gbps=m["gbps"], client=per_gbit(m, "cpu"), server=per_gbit(m, "server_cpu"), rss=m["rss"],
                     x_rate=ratio(m["gbps"], ref["gbps"]),
                     x_client=ratio(per_gbit(m, "cpu"), per_gbit(ref, "cpu")),
                     x_server=ratio(per_gbit(m, "server_cpu"), per_gbit(ref, "server_cpu")),
                     x_four=ratio(m["gbps"], ref4["gbps"]) if key == "tcp" else None,
                     x_tcp=ratio(m["gbps"], figures["tcp"]["gbps"]) if key != "tcp" else None)
        if connection_option:
            rates = {}
            for n in CONNECTION_COUNTS:
                m = zept(args.zept, started["tcp"], direction, args.seconds, flags=(connection_option, str(n)))
                rates[n] = m["gbps"]
                runs.add("zept TCP %s, %d connection%s" % (direction, n, "" if n == 1 else "s"), gbps=m["gbps"],
                         client=per_gbit(m, "cpu"), server=per_gbit(m, "server_cpu"), rss=m["rss"],
                         x_one=ratio(m["gbps"], rates[1]) if n != 1 else None)


def print_loopback(runs, args, connection_option):
    print("== loopback, %d connections/streams, %d s per direction, %d run%s%s; client CPU includes the pretest; "
          "ratios: rate, client / server CPU per Gbit against iperf3 -P %d" %
          (STREAMS, args.seconds, args.runs, "" if args.runs == 1 else "s",
           "" if args.runs == 1 else " (median [min-max])", STREAMS))
    for row, figures in runs.rows.items():
        line = "%-34s %s Gbit/s  client %s  server %s CPU s/Gbit  %s MiB" % (
            row, spread(figures["gbps"]), spread(figures["client"], "%.3f"), spread(figures["server"], "%.3f"),
            spread(figures["rss"], "%.1f"))
        if any(v is not None for v in figures.get("x_rate", [])):
            line += "   x%s rate  x%s / x%s CPU/Gbit" % (spread(figures["x_rate"]), spread(figures["x_client"]),
                                                       spread(figures["x_server"]))
        if any(v is not None for v in figures.get("x_four", [])):
            line += "  x%s of %d processes" % (spread(figures["x_four"]), STREAMS)
        if any(v is not None for v in figures.get("x_tcp", [])):
            line += "  x%s of plain TCP" % spread(figures["x_tcp"])
        if any(v is not None for v in figures.get("x_one", [])):
            line += "  x%s of 1 connection" % spread(figures["x_one"])
        print(line)
    if not connection_option:
        print("connections 1/2/4/8: skipped: zept-speedtest has no %s option" % CONNECTION_OPTION)
    else:
        for direction in ("download", "upload"):
            four = runs.get("zept TCP %s, 4 connections" % direction, "x_one")
            print("4 connections against 1, TCP %s: x%s (target >= 2.5)" % (direction, spread(four)))
    sys.stdout.flush()


# ---- like for like: CPU per Gbit moved ----

def like_for_like_run(runs, args, iperf_bin, procs, work, ns, connection_option, tls_transports):
    """iperf3 and zept-speedtest with the same number of streams, inside a network namespace of
    the bench's own: the Gbit are lo's byte counter there, so both programs are charged for every
    byte they moved (zept-speedtest's pretest included, which the loopback table's test bytes
    leave out while its CPU time is in). Plain TCP with 4 and 1 stream(s); TLS and WebSocket over
    TLS with 4, against iperf3's plain TCP with 4."""
    peers = {"tcp": start_peer(procs, args.peer, work, "like", [], prefix=ns.prefix())}
    try:
        for label, key, setup, transport in tls_transports:
            peers[key] = start_peer(procs, args.peer, work, "like-" + key, setup, prefix=ns.prefix())
        for direction in ("download", "upload"):
            for streams in LIKE_STREAMS:
                before = ns.lo_bytes()
                ref = iperf(iperf_bin, direction, args.seconds, streams=streams, server_prefix=ns.prefix(),
                            client_prefix=ns.prefix(), procs=procs)
                ref_gbit = (ns.lo_bytes() - before) * 8 / 1e9
                ref_client, ref_server = ratio(ref["cpu"], ref_gbit), ratio(ref["server_cpu"], ref_gbit)
                # On loopback the kernel's work on a segment is charged partly to the sender and
                # partly to the receiver, in shares that depend on their timing: both ends
                # together compare what the two programs cost.
                ref_both = ratio(ref["cpu"] + ref["server_cpu"], ref_gbit)
                runs.add("iperf3 -P %d %s" % (streams, direction), moved=ref_gbit, client=ref_client,
                         server=ref_server, both=ref_both)
                flags = (connection_option, str(streams)) if connection_option else ()
                rows = [("TCP", "tcp", None)]
                if streams == STREAMS:
                    rows += [(label, key, transport) for label, key, setup, transport in tls_transports]
                for label, key, transport in rows:
                    before = ns.lo_bytes()
                    m = zept(args.zept, peers[key], direction, args.seconds, transport, flags=flags, prefix=ns.prefix())
                    gbit = (ns.lo_bytes() - before) * 8 / 1e9
                    client, server = ratio(m["cpu"], gbit), ratio(m["server_cpu"], gbit)
                    both = ratio(m["cpu"] + m["server_cpu"], gbit)
                    runs.add("zept %s %s, %d connection%s" % (label, direction, streams, "" if streams == 1 else "s"),
                             moved=gbit, test=m["gbit"], client=client, server=server, both=both,
                             x_client=ratio(client, ref_client), x_server=ratio(server, ref_server),
                             x_both=ratio(both, ref_both))
    finally:
        for peer in peers.values():
            procs.stop(peer.proc)


def crypto_floor():
    """CPU seconds per Gbit that AES-128-GCM itself takes on one core (the suite the client puts
    first), sealing plus opening 16 KiB records: `openssl speed`'s rate in each direction."""
    if not shutil.which("openssl"):
        return None
    rates = []
    for extra in ([], ["-decrypt"]):
        out = subprocess.run(["openssl", "speed"] + extra + ["-evp", "aes-128-gcm", "-bytes", "16384", "-seconds", "1"],
                             capture_output=True, text=True, timeout=60)
        found = re.search(r"^AES-128-GCM\s+([0-9.]+)k\s*$", out.stdout, re.MULTILINE | re.IGNORECASE)
        if out.returncode != 0 or not found:
            return None
        rates.append(float(found.group(1)) * 1000 * 8 / 1e9)
    return {"seal": rates[0], "open": rates[1], "both": 1 / rates[0] + 1 / rates[1]}


def like_for_like(args, procs, work, iperf_bin, connection_option, tls_transports):
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("== like for like: skipped: needs root and ip (a network namespace of its own)")
        return
    ns = LoopbackNamespace()
    try:
        try:
            ns.make()
        except BenchFailure as e:
            print("== like for like: skipped: no network namespace: %s" % e)
            return
        runs = Runs()
        floors = []
        for _ in range(args.runs):
            like_for_like_run(runs, args, iperf_bin, procs, work, ns, connection_option, tls_transports)
            floors.append(crypto_floor())
        print_like_for_like(runs, floors)
    finally:
        ns.remove()


def print_like_for_like(runs, floors):
    print("== like for like: CPU s per Gbit moved (lo's byte counter in a network namespace of the bench's own, "
          "zept-speedtest's pretest included), zept-speedtest against iperf3 -P N over plain TCP with as many "
          "streams; target: at most x1.5 for TCP, x3 for TLS")
    for row, figures in runs.rows.items():
        line = "%-48s %s Gbit moved  client %s  server %s  both %s CPU s/Gbit moved" % (
            row, spread(figures["moved"], "%.1f"), spread(figures["client"], "%.3f"), spread(figures["server"], "%.3f"),
            spread(figures["both"], "%.3f"))
        if figures.get("test"):
            line += "   x%s / x%s / both x%s CPU/Gbit  (test bytes %s Gbit)" % (
                spread(figures["x_client"]), spread(figures["x_server"]), spread(figures["x_both"]),
                spread(figures["test"], "%.1f"))
        print(line)
    floors = [f for f in floors if f]
    if floors:
        # Each end seals what it sends and opens what it receives: per Gbit moved one end pays
        # one of the two, both ends together pay both.
        print("crypto floor (openssl speed -evp aes-128-gcm -bytes 16384, one core): seal %s, open %s Gbit/s; "
              "%s CPU s per Gbit sealed plus opened" % (
                  spread([f["seal"] for f in floors]), spread([f["open"] for f in floors]),
                  spread([f["both"] for f in floors], "%.3f")))
    else:
        print("crypto floor: skipped: no openssl speed")
    sys.stdout.flush()


# ---- heap allocations ----

def read_counts(path):
    with open(path) as f:
        return json.loads(f.readline())


def peer_counts(peer, path):
    """The running peer's counts, written by the counter when it gets SIGUSR1."""
    if os.path.exists(path):
        os.remove(path)
    os.kill(peer.proc.pid, signal.SIGUSR1)
    for _ in range(200):
        if os.path.exists(path):
            return read_counts(path)
        time.sleep(0.01)
    raise BenchFailure("measurement-peer wrote no allocation counts")


class LoopbackNamespace:
    """A network namespace of the bench's own with only its lo up: what lo carries there is the
    bench's traffic alone, so its byte counter is the data a run moved, pretest included."""

    def __init__(self):
        self.name = "zba%d" % os.getpid()
        self.made = False

    def make(self):
        out = subprocess.run(["ip", "netns", "add", self.name], capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise BenchFailure(out.stderr.strip())
        self.made = True
        out = subprocess.run(self.prefix() + ["ip", "link", "set", "lo", "up"], capture_output=True, text=True,
                             timeout=30)
        if out.returncode != 0:
            raise BenchFailure(out.stderr.strip())

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def lo_bytes(self):
        out = subprocess.run(self.prefix() + ["cat", "/sys/class/net/lo/statistics/tx_bytes"], capture_output=True,
                             text=True, timeout=30)
        return int(out.stdout)

    def remove(self):
        if self.made:
            subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)
            self.made = False


def allocations(args, procs, work, transports, peer_setups):
    print("== heap allocations per MB moved, through zept-speedtest and measurement-peer as a user runs them "
          "(LD_PRELOAD counter): a %d s run less a 1 s run (set-up cancels), divided by the difference of the bytes "
          "moved (pretest included)" % args.alloc_seconds)
    if not args.alloc_counter or not os.path.exists(args.alloc_counter):
        print("skipped: no allocation counter library (build the alloc_counter target)")
        return
    ns = LoopbackNamespace()
    prefix = ()
    try:
        if os.geteuid() == 0 and shutil.which("ip"):
            try:
                ns.make()
                prefix = ns.prefix()
                print("bytes moved: lo's counter in a network namespace of the bench's own")
            except BenchFailure as e:
                print("bytes moved: the tests' own figures (no network namespace: %s)" % e)
        else:
            print("bytes moved: the tests' own figures (not root: no network namespace)")

        def moved(m):
            return ns.lo_bytes() if ns.made else m["bytes"]

        print("%-20s %-9s %12s %12s %10s" % ("transport", "direction", "client /MB", "server /MB", "MB moved"))
        for label, key, transport in transports:
            dump = os.path.join(work, "alloc-peer-%s.json" % key)
            env = dict(os.environ, LD_PRELOAD=os.path.abspath(args.alloc_counter), VYL_ALLOC_COUNT_FILE=dump,
                       VYL_ALLOC_COUNT_SIGNAL=str(int(signal.SIGUSR1)))
            peer = start_peer(procs, args.peer, work, "alloc-" + key, peer_setups[key](work, "alloc-"), prefix=prefix,
                              env=env)
            try:
                for direction in ("download", "upload"):
                    runs = {}
                    for seconds in (1, args.alloc_seconds):
                        client_dump = os.path.join(work, "alloc-client-%s-%s-%d.json" % (key, direction, seconds))
                        client_env = dict(env, VYL_ALLOC_COUNT_FILE=client_dump)
                        client_env.pop("VYL_ALLOC_COUNT_SIGNAL")
                        before = peer_counts(peer, dump)["total"]
                        bytes_before = ns.lo_bytes() if ns.made else 0
                        m = zept(args.zept, peer, direction, seconds, transport, prefix=prefix, env=client_env)
                        runs[seconds] = (read_counts(client_dump)["total"], peer_counts(peer, dump)["total"] - before,
                                         (moved(m) - bytes_before) / 1e6)
                    short, long_ = runs[1], runs[args.alloc_seconds]
                    mb = long_[2] - short[2]
                    if mb <= 0:
                        print("%-20s %-9s the longer run moved no more data" % (label, direction))
                        continue
                    print("%-20s %-9s %12.2f %12.2f %10.0f" % (label, direction, (long_[0] - short[0]) / mb,
                                                              (long_[1] - short[1]) / mb, mb))
                    sys.stdout.flush()
            finally:
                procs.stop(peer.proc)
    finally:
        ns.remove()


# ---- round trips ----

def ping_median(prefix, host, count=50, interval="0.01", user_to_user=False):
    """Median of ping's round trips in ms, or (None, reason). ping stamps an answer with the
    kernel's receive time, as zept-speedtest does; -U (user_to_user) stamps it when ping has read it."""
    ping = shutil.which("ping")
    if not ping:
        return None, "no ping (iputils-ping)"
    try:
        out = subprocess.run(list(prefix) + [ping, "-n"] + (["-U"] if user_to_user else [])
                             + ["-c", str(count), "-i", interval, host],
                             capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None, "ping did not end"
    times = [float(t) for t in re.findall(r"time=([0-9.]+) ms", out.stdout)]
    if out.returncode != 0 or not times:
        return None, "ping failed: " + (out.stderr.strip() or "exit %d" % out.returncode)
    return statistics.median(times), None


def busy_core(args, procs, work):
    """The UDP round trips with the client on one core alone, and on that core beside three busy
    loops, in one run (goal: at most x1.3); ping beside them the same way where it is installed.
    The peer runs on the other cores."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        print("== busy client core: skipped: needs two cores, this process has %d" % len(cores))
        return
    core, others = cores[-1], ",".join(str(c) for c in cores[:-1])
    print("== busy client core: RTT UDP median (500 pings) with zept-speedtest on core %d alone, then beside three "
          "busy loops on it; the peer on cores %s (goal: at most x1.3)" % (core, others))
    peer = start_peer(procs, args.peer, work, "busy", [], prefix=("taskset", "-c", others))
    pin = ("taskset", "-c", str(core))
    figures = {"alone": [], "busy": [], "ping alone": [], "ping busy": []}
    reason = None
    try:
        for _ in range(args.runs):
            for load in ("alone", "busy"):
                loops = []
                if load == "busy":
                    loops = [procs.start(list(pin) + ["sh", "-c", "while :; do :; done"]) for _ in range(3)]
                try:
                    doc = zept(args.zept, peer, "rtt", 1, flags=["--no-rtt-tcp"], prefix=pin)["doc"]
                    figures[load].append(doc["rtt_udp"]["rtt_med_ns"] / 1e6)
                    median, reason = ping_median(pin, "127.0.0.1", count=500)
                    if median is not None:
                        figures["ping " + load].append(median)
                finally:
                    for loop in loops:
                        procs.stop(loop)
    finally:
        procs.stop(peer.proc)
    print("RTT UDP median     alone %s ms, busy %s ms   busy against alone x%s"
          % (spread(figures["alone"], "%.3f"), spread(figures["busy"], "%.3f"),
             spread([b / a for a, b in zip(figures["alone"], figures["busy"])], "%.2f")))
    if len(figures["ping alone"]) == len(figures["ping busy"]) == args.runs:
        print("ping median        alone %s ms, busy %s ms   busy against alone x%s"
              % (spread(figures["ping alone"], "%.3f"), spread(figures["ping busy"], "%.3f"),
                 spread([b / a for a, b in zip(figures["ping alone"], figures["ping busy"])], "%.2f")))
    else:
        print("ping: skipped: %s" % (reason or "no figure in every run"))


def echo_median(echo_bin, transport):
    """Median in ms of the two-process echo of --rtt-echo, or None."""
    if not echo_bin or not os.path.exists(echo_bin):
        return None
    out = subprocess.run([echo_bin, transport], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout)["median_ns"] / 1e6


def round_trips(args, started):
    print("== round trips on loopback: ping -c 50 -i 0.01 127.0.0.1 against zept-speedtest's medians "
          "(target: the program adds at most 0.1 ms)")
    pings, user_pings, tcps, udps = [], [], [], []
    echoes = {"udp": [], "tcp": []}
    reason = None
    for _ in range(args.runs):
        median, reason = ping_median((), "127.0.0.1")
        if median is not None:
            pings.append(median)
            user_median, _ = ping_median((), "127.0.0.1", user_to_user=True)
            if user_median is not None:
                user_pings.append(user_median)
        for transport, values in echoes.items():
            values.append(echo_median(args.rtt_echo, transport))
        doc = zept(args.zept, started["tcp"], "rtt", 1)["doc"]
        tcps.append(doc["rtt_tcp"]["rtt_med_ns"] / 1e6)
        udps.append(doc["rtt_udp"]["rtt_med_ns"] / 1e6)
    if not pings:
        print("ping: skipped: %s" % reason)
    else:
        print("ping median        %s ms" % spread(pings, "%.3f"))
    if len(user_pings) == len(pings) and pings:
        print("ping -U median     %s ms   (stamped when ping has read the answer)"
              % spread(user_pings, "%.3f"))
    else:
        user_pings = []
    # What any two programs pay beyond ping, whose answer comes from the kernel without waking a
    # second process: the speed test's share is what lies beyond this floor.
    have_echo = all(v is not None for values in echoes.values() for v in values)
    if not have_echo:
        print("two-process echo: skipped: no rtt_echo program (the rtt_echo target)")
    for name, values, echo in (("RTT TCP median", tcps, echoes["tcp"]), ("RTT UDP median", udps, echoes["udp"])):
        if have_echo:
            line = "%-18s %s ms" % (name.replace("RTT", "echo").replace(" median", " floor"), spread(echo, "%.3f"))
            if pings:
                line += "   adds %s ms" % spread([e - p for e, p in zip(echo, pings)], "%.3f")
            print(line + "   (client and echo server in two processes, blocking system calls)")
        line = "%-18s %s ms" % (name, spread(values, "%.3f"))
        if pings:
            line += "   adds %s ms" % spread([v - p for v, p in zip(values, pings)], "%.3f")
        if user_pings:
            line += ", %s ms to ping -U" % spread([v - p for v, p in zip(values, user_pings)], "%.3f")
        if have_echo:
            line += "   %s ms beyond the two-process floor" % spread([v - e for v, e in zip(values, echo)], "%.3f")
        print(line)
    sys.stdout.flush()


# ---- shaped links ----

class Namespaces:
    """Client, middle and server network namespaces joined by veth pairs; the client's and the
    server's interfaces share one subnet, so that the middle one passes frames (kernel bridge, or
    the delay relay) without routing. The peer listens on loopback addresses only: the link
    carries 127.77.0.0/24, which route_localnet lets leave the host namespace's loopback rules;
    the namespaces' own lo interfaces stay down."""

    CLIENT_IP, SERVER_IP = "127.77.0.1", "127.77.0.2"

    def __init__(self):
        tag = str(os.getpid())
        self.client, self.middle, self.server = "zbc" + tag, "zbm" + tag, "zbs" + tag
        self.client_if, self.server_if = "zc" + tag, "zs" + tag
        self.middle_client_if, self.middle_server_if = "zmc" + tag, "zms" + tag
        self.bridge = "zbr" + tag
        self.made = []

    @staticmethod
    def ip(*args):
        out = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise BenchFailure("ip %s: %s" % (" ".join(args), out.stderr.strip()))

    @staticmethod
    def in_ns(ns, *args, check=True):
        out = subprocess.run(["ip", "netns", "exec", ns] + list(args), capture_output=True, text=True, timeout=30)
        if check and out.returncode != 0:
            raise BenchFailure("%s: %s" % (" ".join(args), out.stderr.strip()))
        return out

    def prefix(self, ns):
        return ["ip", "netns", "exec", ns]

    def make(self):
        for ns in (self.client, self.middle, self.server):
            self.ip("netns", "add", ns)
            self.made.append(ns)
        self.ip("link", "add", self.client_if, "netns", self.client, "type", "veth", "peer", "name",
                self.middle_client_if, "netns", self.middle)
        self.ip("link", "add", self.server_if, "netns", self.server, "type", "veth", "peer", "name",
                self.middle_server_if, "netns", self.middle)
        for ns in (self.client, self.middle, self.server):
            self.in_ns(ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv4.conf.all.route_localnet=1")
        for ns, dev, addr in ((self.client, self.client_if, self.CLIENT_IP), (self.server, self.server_if, self.SERVER_IP)):
            self.ip("-n", ns, "addr", "add", addr + "/24", "dev", dev)
            self.ip("-n", ns, "link", "set", dev, "up")
            self.in_ns(ns, "sysctl", "-qw", "net.ipv4.conf.%s.route_localnet=1" % dev)
        for dev in (self.middle_client_if, self.middle_server_if):
            self.ip("-n", self.middle, "link", "set", dev, "up")

    def bridge_on(self):
        self.ip("-n", self.middle, "link", "add", self.bridge, "type", "bridge")
        for dev in (self.middle_client_if, self.middle_server_if):
            self.ip("-n", self.middle, "link", "set", dev, "master", self.bridge)
        self.ip("-n", self.middle, "link", "set", self.bridge, "up")

    def bridge_off(self):
        self.ip("-n", self.middle, "link", "del", self.bridge)

    def middle_ifs(self):
        # Egress toward the client shapes the download; toward the server, the upload.
        return (self.middle_client_if, self.middle_server_if)

    def shape(self, mbit, netem_ms=None):
        # 5 ms of the rate: a sender the loaded machine schedules late still fills the link.
        burst = max(32 * 1024, mbit * 1000 * 1000 // 8 // 200)
        for dev in self.middle_ifs():
            self.in_ns(self.middle, "tc", "qdisc", "del", "dev", dev, "root", check=False)
            self.in_ns(self.middle, "tc", "qdisc", "add", "dev", dev, "root", "handle", "1:", "tbf", "rate",
                       "%dmbit" % mbit, "burst", str(burst), "latency", "30ms")
            if netem_ms:
                self.in_ns(self.middle, "tc", "qdisc", "add", "dev", dev, "parent", "1:1", "handle", "10:", "netem",
                           "delay", "%gms" % netem_ms, "limit", "100000")

    def unshape(self):
        for dev in self.middle_ifs():
            self.in_ns(self.middle, "tc", "qdisc", "del", "dev", dev, "root", check=False)

    def remove(self):
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        self.made = []


def netem_works(nets):
    out = nets.in_ns(nets.middle, "tc", "qdisc", "add", "dev", nets.middle_client_if, "root", "netem", "delay", "1ms",
                     check=False)
    nets.in_ns(nets.middle, "tc", "qdisc", "del", "dev", nets.middle_client_if, "root", check=False)
    return out.returncode == 0


def shaped_links(args, procs, work, iperf_bin):
    rates, delays = (100, 500), (0, 20)
    print("== shaped links: client, middle and server network namespaces joined by veth pairs, tc tbf in the "
          "middle, %d s per direction, %d streams/connections, %d run%s%s; measured/shaped and against the goodput "
          "ceiling (shaped x 1448/1514)" % (args.shaped_seconds, STREAMS, args.runs, "" if args.runs == 1 else "s",
                                            "" if args.runs == 1 else " (median [min-max])"))
    if os.geteuid() != 0:
        print("skipped: not root")
        return
    if not shutil.which("ip") or not shutil.which("tc"):
        print("skipped: no ip or tc (iproute2)")
        return
    nets = Namespaces()
    try:
        try:
            nets.make()
        except BenchFailure as e:
            print("skipped: cannot make network namespaces: %s" % e)
            return
        try:
            nets.shape(100)
            nets.unshape()
        except BenchFailure as e:
            print("skipped: no tbf: %s" % e)
            return
        use_netem = netem_works(nets)
        relay_path = args.delay_relay if args.delay_relay and os.path.exists(args.delay_relay) else None
        if not use_netem and not relay_path:
            print("delay: skipped: no netem in this kernel and no delay relay built (the delay_relay target)")
            delays = (0,)
        nets.bridge_on()
        base_ping, _ = ping_median(nets.prefix(nets.client), nets.SERVER_IP, count=20)
        peer = start_peer(procs, args.peer, work, "shaped", [], prefix=nets.prefix(nets.server), listen=nets.SERVER_IP)
        client = nets.prefix(nets.client)
        server = nets.prefix(nets.server)
        relay = None
        if args.runs == 1:
            print("%-36s %-9s %-18s %7s %9s %10s" % ("link", "direction", "tool", "Gbit/s", "/shaped", "/ceiling"))
        else:
            print("%-36s %-9s %-18s  %s" % ("link", "direction", "tool", "Gbit/s; /shaped; /ceiling"))
        try:
            for delay in delays:
                if delay and use_netem:
                    how = "netem"
                elif delay:
                    nets.bridge_off()
                    relay = procs.start(nets.prefix(nets.middle) + ["chrt", "-f", "10", relay_path,
                                                                    nets.middle_client_if, nets.middle_server_if,
                                                                    str(delay / 2.0)])
                    time.sleep(0.5)
                    how = "delay relay"
                    with_relay, _ = ping_median(client, nets.SERVER_IP, count=20)
                    free = iperf(iperf_bin, "download", 3, server_prefix=server, client_prefix=client,
                                 host=nets.SERVER_IP, procs=procs)
                    print("delay relay: ping %s ms through it, %s ms through the bridge (adds %s ms); unshaped "
                          "iperf3 -P %d download through it %.2f Gbit/s" %
                          (spread([with_relay], "%.3f"), spread([base_ping], "%.3f"),
                           spread([with_relay - base_ping] if with_relay and base_ping else [], "%.3f"),
                           STREAMS, free["gbps"]))
                for mbit in rates:
                    nets.shape(mbit, netem_ms=delay / 2.0 if delay and use_netem else None)
                    label = "%d Mbit/s, %s" % (mbit, "no delay" if not delay else "+%d ms RTT (%s)" % (delay, how))
                    # With --runs N each row's runs follow one another on the same link, iperf3 and
                    # zept-speedtest taking turns, so that both see the same minutes of the machine.
                    for direction in ("download", "upload"):
                        rows = Runs()
                        for _ in range(args.runs):
                            rows.add("iperf3 -P %d" % STREAMS,
                                     gbps=iperf(iperf_bin, direction, args.shaped_seconds, server_prefix=server,
                                                client_prefix=client, host=nets.SERVER_IP, procs=procs)["gbps"])
                            rows.add("zept-speedtest TCP",
                                     gbps=zept(args.zept, peer, direction, args.shaped_seconds, prefix=client)["gbps"])
                        shaped = mbit / 1000.0
                        for tool in rows.rows:
                            gbps = rows.get(tool, "gbps")
                            if len(gbps) == 1:
                                print("%-36s %-9s %-18s %7.3f %9.3f %10.3f" % (label, direction, tool, gbps[0],
                                                                               gbps[0] / shaped,
                                                                               gbps[0] / (shaped * GOODPUT_SHARE)))
                            else:
                                print("%-36s %-9s %-18s  %s; %s; %s" % (
                                    label, direction, tool, spread(gbps, "%.3f"),
                                    spread([g / shaped for g in gbps], "%.3f"),
                                    spread([g / (shaped * GOODPUT_SHARE) for g in gbps], "%.3f")))
                        sys.stdout.flush()
                nets.unshape()
        finally:
            if relay:
                procs.stop(relay)
            procs.stop(peer.proc)
    finally:
        procs.stop_all()
        nets.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("peer", metavar="MEASUREMENT_PEER")
    parser.add_argument("zept", metavar="ZEPT_SPEEDTEST")
    parser.add_argument("seconds", metavar="SECONDS", type=int, nargs="?", default=10,
                        help="length of each loopback test (default 10)")
    parser.add_argument("--runs", type=int, default=1,
                        help="loopback table, round trips and shaped links this often (default 1)")
    parser.add_argument("--alloc-counter", help="the allocation counter library (liballoc_counter.so)")
    parser.add_argument("--alloc-seconds", type=int, default=5, help="the longer run of the allocation count")
    parser.add_argument("--delay-relay", help="the delay relay program, used where there is no netem")
    parser.add_argument("--rtt-echo", help="the two-process echo program, the floor of the round-trip table")
    parser.add_argument("--shaped-seconds", type=int, default=5, help="length of each shaped-link test")
    parser.add_argument("--skip", action="append", default=[], choices=("loopback", "like", "alloc", "rtt", "busy", "shaped"),
                        help="leave a part out (may be repeated)")
    args = parser.parse_args()
    iperf_bin = shutil.which("iperf3")
    if not iperf_bin:
        sys.exit("iperf3 is missing: run scripts/install-deps")
    help_text = subprocess.run([args.zept, "--help"], capture_output=True, text=True).stdout
    connection_option = CONNECTION_OPTION if CONNECTION_OPTION + " " in help_text else None

    # SIGTERM ends the run as Ctrl-C does: through the finally blocks that stop and remove.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    global WORK
    work = WORK = tempfile.mkdtemp(prefix="zept-bench-")
    procs = Processes()
    started_at = time.monotonic()
    try:
        peer_setups = {
            "tcp": lambda w, p: [],
            "tls": lambda w, p: ["--generate-tls", os.path.join(w, p + "tls")],
            "ws": lambda w, p: ["--ws"],
            "wss": lambda w, p: ["--ws", "--generate-tls", os.path.join(w, p + "wss")],
        }
        started = {key: start_peer(procs, args.peer, work, key, setup(work, "")) for key, setup in peer_setups.items()}

        def tls_flags(prefix, key):
            return {"host": "localhost", "flags": ["--tls", "--ca", os.path.join(work, prefix + key, "ca.pem")]}

        def transports(prefix=""):
            wss = tls_flags(prefix, "wss")
            wss["flags"] = ["--ws"] + wss["flags"]
            return (("TCP", "tcp", {}), ("TLS", "tls", tls_flags(prefix, "tls")), ("WebSocket", "ws", {"flags": ["--ws"]}),
                    ("WebSocket over TLS", "wss", wss))

        if "loopback" not in args.skip:
            runs = Runs()
            for _ in range(args.runs):
                loopback_run(runs, args, iperf_bin, started, transports(), connection_option)
            print_loopback(runs, args, connection_option)
            short_s, long_s = max(1, args.seconds // 3), args.seconds * 2
            short = zept(args.zept, started["tcp"], "download", short_s)
            long_ = zept(args.zept, started["tcp"], "download", long_s)
            print("peak memory, download of %d s: %.1f MiB; of %d s: %.1f MiB" % (short_s, short["rss"], long_s, long_["rss"]))
        if "like" not in args.skip:
            like_transports = [(label, key, peer_setups[key](work, "like-"), transport)
                               for label, key, transport in transports("like-") if key in ("tls", "wss")]
            like_for_like(args, procs, work, iperf_bin, connection_option, like_transports)
        if "rtt" not in args.skip:
            round_trips(args, started)
        if "busy" not in args.skip:
            busy_core(args, procs, work)
        for peer in started.values():
            procs.stop(peer.proc)
        if "alloc" not in args.skip:
            allocations(args, procs, work, transports("alloc-"), peer_setups)
        if "shaped" not in args.skip:
            shaped_links(args, procs, work, iperf_bin)
    except BenchFailure as e:
        sys.exit("bench failed: %s" % e)
    finally:
        procs.stop_all()
        shutil.rmtree(work)
        print("bench took %.0f s" % (time.monotonic() - started_at))


if __name__ == "__main__":
    main()
