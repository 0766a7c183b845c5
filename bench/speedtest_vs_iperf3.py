#!/usr/bin/env python3
"""Download and upload of zept-speedtest against measurement-peer over TCP, TLS, WebSocket and
WebSocket over TLS, and of iperf3 with the same number of streams (one process with -P, and as
many single-stream processes), on loopback in one run: throughput, client and server CPU seconds
per Gbit moved, and each program's own peak memory (its VmHWM), with the ratios to iperf3.

usage: speedtest_vs_iperf3.py MEASUREMENT_PEER ZEPT_SPEEDTEST [SECONDS]

Every process it starts it stops itself (by its own process id); the temporary directory it
makes is the only thing it removes.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

STREAMS = 4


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
    chunks = []
    peak = [0.0]
    done = threading.Event()

    def sample():
        while not done.wait(0.05):
            peak[0] = max(peak[0], peak_mib(proc.pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    timer = threading.Timer(bound, proc.kill)
    timer.start()
    try:
        chunks.append(proc.stdout.read())
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        timer.cancel()
        done.set()
        sampler.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, b"".join(chunks), usage.ru_utime + usage.ru_stime, peak[0]


def start_peer(peer_bin, work, name, extra):
    port_file = os.path.join(work, name + ".ports")
    proc = subprocess.Popen([peer_bin, "--port-file", port_file, "--threads", "8", "--secret", "bench"] + extra,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
            with open(port_file) as f:
                return proc, json.loads(f.readline())
        time.sleep(0.05)
    proc.kill()
    sys.exit("measurement-peer did not start")


def zept(client_bin, peer, direction, seconds, extra, env=None):
    proc, ports = peer
    before = cpu_of(proc.pid)
    args = [client_bin, "--host", extra.get("host", "127.0.0.1"), "--port", str(ports["tcp"]),
            "--udp-port", str(ports["udp"]), "--secret", "bench", "--no-rtt-tcp", "--no-rtt-udp",
            "--json", "-", "--download-seconds", str(seconds), "--upload-seconds", str(seconds)]
    args += ["--no-upload"] if direction == "download" else ["--no-download"]
    args += extra.get("flags", [])
    code, out, cpu, rss = run_measured(args, env=env)
    if code != 0:
        sys.exit("zept-speedtest failed (%s %s)" % (direction, extra))
    doc = json.loads(out)
    part = doc["dl" if direction == "download" else "ul"]
    return {"gbps": part["bps"] / 1e9, "gbit": part["bytes"] * 8 / 1e9, "cpu": cpu, "rss": rss,
            "server_cpu": cpu_of(proc.pid) - before}


def iperf(iperf_bin, direction, seconds, processes=1):
    """iperf3 with STREAMS streams: one process with -P (processes=1), or STREAMS processes of
    one stream each, all at once; their figures summed."""
    streams = STREAMS if processes == 1 else 1
    servers, ports = [], []
    try:
        for _ in range(processes):
            port = free_port()
            ports.append(port)
            servers.append(subprocess.Popen([iperf_bin, "-s", "-1", "-B", "127.0.0.1", "-p", str(port)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.3)
        results = [None] * processes

        def client(i):
            args = [iperf_bin, "-c", "127.0.0.1", "-p", str(ports[i]), "-P", str(streams), "-t", str(seconds), "-J"]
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
            if code != 0:
                sys.exit("iperf3 failed")
            received = json.loads(out)["end"]["sum_received"]
            total["gbps"] += received["bits_per_second"] / 1e9
            total["gbit"] += received["bytes"] * 8 / 1e9
            total["cpu"] += cpu
            total["rss"] = max(total["rss"], rss)
        for server in servers:
            _, _, usage = os.wait4(server.pid, 0)
            server.returncode = 0
            total["server_cpu"] += usage.ru_utime + usage.ru_stime
        return total
    finally:
        for server in servers:
            if server.returncode is None:
                server.terminate()
                server.wait()


def row(name, m, ref, ref4=None):
    cpu_per_gbit = m["cpu"] / m["gbit"] if m["gbit"] else float("nan")
    server_per_gbit = m["server_cpu"] / m["gbit"] if m["gbit"] else float("nan")
    line = "%-28s %7.2f Gbit/s  client %6.3f  server %6.3f CPU s/Gbit %7.1f MiB" % (
        name, m["gbps"], cpu_per_gbit, server_per_gbit, m["rss"])
    if ref:
        line += "   x%.2f rate  x%.2f / x%.2f CPU/Gbit" % (
            m["gbps"] / ref["gbps"], cpu_per_gbit / (ref["cpu"] / ref["gbit"]),
            server_per_gbit / (ref["server_cpu"] / ref["gbit"]))
    if ref4:
        line += "  x%.2f of %d processes" % (m["gbps"] / ref4["gbps"], STREAMS)
    print(line, flush=True)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    peer_bin, client_bin = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    iperf_bin = shutil.which("iperf3")
    if not iperf_bin:
        sys.exit("iperf3 is missing: run scripts/install-deps")
    work = tempfile.mkdtemp(prefix="zept-bench-")
    peers = []
    try:
        tls_dir = os.path.join(work, "tls")
        started = {}
        for name, extra in (("tcp", []), ("tls", ["--generate-tls", tls_dir]), ("ws", ["--ws"]),
                            ("wss", ["--ws", "--generate-tls", os.path.join(work, "wss")])):
            started[name] = start_peer(peer_bin, work, name, extra)
            peers.append(started[name][0])
        ca = os.path.join(tls_dir, "ca.pem")
        transports = (("TCP", "tcp", {}),
                      ("TLS", "tls", {"host": "localhost", "flags": ["--tls", "--ca", ca]}),
                      ("WebSocket", "ws", {"flags": ["--ws"]}),
                      ("WebSocket over TLS", "wss",
                       {"host": "localhost", "flags": ["--ws", "--tls", "--ca", os.path.join(work, "wss", "ca.pem")]}))
        print("loopback, %d connections/streams, %d s per direction; client CPU includes the pretest; "
              "ratios: rate, client / server CPU per Gbit against iperf3 -P %d" % (STREAMS, seconds, STREAMS))
        for direction in ("download", "upload"):
            ref = iperf(iperf_bin, direction, seconds)
            row("iperf3 -P %d %s" % (STREAMS, direction), ref, None)
            ref4 = iperf(iperf_bin, direction, seconds, processes=STREAMS)
            row("%d iperf3 processes %s" % (STREAMS, direction), ref4, None)
            figures = {}
            for label, name, extra in transports:
                figures[name] = zept(client_bin, started[name], direction, seconds, extra)
                row("zept %s %s" % (label, direction), figures[name], ref, ref4 if name == "tcp" else None)
            print("  against plain TCP: TLS x%.2f, WebSocket x%.2f, WebSocket over TLS x%.2f" % tuple(
                figures[n]["gbps"] / figures["tcp"]["gbps"] for n in ("tls", "ws", "wss")), flush=True)
        # Peak memory against the test's length.
        short = zept(client_bin, started["tcp"], "download", max(1, seconds // 3), {})
        long_ = zept(client_bin, started["tcp"], "download", seconds * 2, {})
        print("peak memory, download of %d s: %.1f MiB; of %d s: %.1f MiB" %
              (max(1, seconds // 3), short["rss"], seconds * 2, long_["rss"]))
        print("shaped link (network namespaces, tc tbf): skipped: not built yet")
    finally:
        for p in peers:
            p.terminate()
            p.wait()
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
