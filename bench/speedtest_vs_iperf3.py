#!/usr/bin/env python3
"""Download and upload of zept-speedtest against measurement-peer, and of iperf3 with the same
number of streams, on loopback in one run: throughput, client CPU seconds per Gbit moved, and
the client's peak memory, side by side with the ratios to iperf3.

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
import time

STREAMS = 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_measured(argv, **kwargs):
    """Runs argv to its end; (exit code, stdout, CPU seconds, peak RSS in MiB) of that process."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kwargs)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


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


def zept(client_bin, ports, direction, seconds, extra, env=None):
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
    return {"gbps": part["bps"] / 1e9, "gbit": part["bytes"] * 8 / 1e9, "cpu": cpu, "rss": rss}


def iperf(iperf_bin, direction, seconds):
    port = free_port()
    server = subprocess.Popen([iperf_bin, "-s", "-1", "-B", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        args = [iperf_bin, "-c", "127.0.0.1", "-p", str(port), "-P", str(STREAMS), "-t", str(seconds), "-J"]
        if direction == "download":
            args.append("-R")
        code, out, cpu, rss = run_measured(args)
        if code != 0:
            sys.exit("iperf3 failed")
        end = json.loads(out)["end"]
        received = end["sum_received"]
        return {"gbps": received["bits_per_second"] / 1e9, "gbit": received["bytes"] * 8 / 1e9, "cpu": cpu,
                "rss": rss}
    finally:
        server.terminate()
        server.wait()


def row(name, m, ref):
    cpu_per_gbit = m["cpu"] / m["gbit"] if m["gbit"] else float("nan")
    line = "%-26s %8.2f Gbit/s %8.3f CPU s/Gbit %8.1f MiB" % (name, m["gbps"], cpu_per_gbit, m["rss"])
    if ref:
        ref_cpu = ref["cpu"] / ref["gbit"]
        line += "   x%.2f rate  x%.2f CPU/Gbit" % (m["gbps"] / ref["gbps"], cpu_per_gbit / ref_cpu)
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
        tcp_peer, tcp_ports = start_peer(peer_bin, work, "tcp", [])
        peers.append(tcp_peer)
        tls_dir = os.path.join(work, "tls")
        tls_peer, tls_ports = start_peer(peer_bin, work, "tls", ["--generate-tls", tls_dir])
        peers.append(tls_peer)
        ca = os.path.join(tls_dir, "ca.pem")
        print("loopback, %d connections/streams, %d s per direction (client CPU includes the pretest)" %
              (STREAMS, seconds))
        for direction in ("download", "upload"):
            ref = iperf(iperf_bin, direction, seconds)
            row("iperf3 %s" % direction, ref, None)
            plain = zept(client_bin, tcp_ports, direction, seconds, {})
            row("zept TCP %s" % direction, plain, ref)
            tls = zept(client_bin, tls_ports, direction, seconds,
                       {"host": "localhost", "flags": ["--tls", "--ca", ca]})
            row("zept TLS %s" % direction, tls, ref)
            print("  TLS / plain: x%.2f" % (tls["gbps"] / plain["gbps"]))
        # Peak memory against the test's length.
        short = zept(client_bin, tcp_ports, "download", max(1, seconds // 3), {})
        long_ = zept(client_bin, tcp_ports, "download", seconds * 2, {})
        print("peak memory, download of %d s: %.1f MiB; of %d s: %.1f MiB" %
              (max(1, seconds // 3), short["rss"], seconds * 2, long_["rss"]))
    finally:
        for p in peers:
            p.terminate()
            p.wait()
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
