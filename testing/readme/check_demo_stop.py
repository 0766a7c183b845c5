#!/usr/bin/env python3
"""scripts/demo on this build with a stand-in vyl-measure whose full measurement waits until the
test stops it, or fails at once: Ctrl-C (SIGINT to the demo's process group), SIGTERM to the
group, SIGTERM, SIGINT or SIGHUP to the demo alone, SIGTERM to vyl-measure alone, and a failure
(exit status 1) end the demo with that status, run none of the host's part and leave nothing
the demo had started running, vyl-measure included: the demo passes a stop it got on to the
measurement and waits for its end, which takes the stand-in a moment as it takes vyl-measure.
Every signal the measurement gets after the first must be one vyl-measure takes for that same
stop (the same signal from the same sender or from its parent, the demo), not for a second
Ctrl-C that would end it at once. The stand-in tells the test when it waits, which processes
the demo had started by then (its parent's other children) and the signals it got, so the
signal lands in the measurement, not at a time a timer guessed. A measurement that ends with 3
goes on: check_demo.sh --measurement-ends-with 3.

usage: check_demo_stop.py BUILD_DIR
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

SI_USER = 0  # si_code of a signal sent with kill(2)

STAND_IN = """#!{python}
import os, signal, sys, time
real, mode, servers, waiting, received = {real!r}, {mode!r}, {servers!r}, {waiting!r}, {received!r}
if "--controller" not in sys.argv:
    os.execv(real, [real] + sys.argv[1:])
stops = {{signal.SIGINT, signal.SIGTERM}}
# As vyl-measure does: the stop signals are taken with who sent them, in the program's own time.
signal.pthread_sigmask(signal.SIG_BLOCK, stops)
parent = os.getppid()
started = []
for entry in os.listdir("/proc"):
    try:
        fields = open(f"/proc/{{entry}}/stat").read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        continue
    # After the name: state, ppid, ..., the start time is the 20th field.
    if entry.isdigit() and int(entry) != os.getpid() and int(fields[1]) == parent:
        started.append(f"{{entry}} {{fields[19]}}")
open(servers, "w").write("\\n".join(started) + "\\n")
if mode != "wait":
    sys.exit(int(mode))
own_start = open("/proc/self/stat").read().rsplit(")", 1)[1].split()[19]
open(waiting, "w").write(f"{{os.getpid()}} {{own_start}}")
log = open(received, "w", buffering=1)
first = signal.sigtimedwait(stops, 120)
if first is None:
    sys.exit(99)
log.write(f"{{first.si_signo}} {{first.si_code}} {{first.si_pid}}\\n")
# A stop lets running tasks end: a moment, in which what else comes is noted.
until = time.monotonic() + 0.5
while (left := until - time.monotonic()) > 0:
    more = signal.sigtimedwait(stops, left)
    if more is not None:
        log.write(f"{{more.si_signo}} {{more.si_code}} {{more.si_pid}}\\n")
# A stop ends the run with 128 + the signal's number.
sys.exit(128 + first.si_signo)
"""


def running(pid, start_time):
    """True while the process `pid` that started at `start_time` runs (a zombie has ended)."""
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[19] == start_time and fields[0] != "Z"


def main():
    build = os.path.abspath(sys.argv[1])
    demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo")
    # The demo's foreground programs get Ctrl-C as from a terminal, even where this test was
    # started with SIGINT ignored: a handled signal is the default again after exec.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    failures = []
    room = 60 * float(os.environ.get("VYL_TEST_TIME_FACTOR", "1"))
    cases = [
        # name, the stand-in's mode, how the test stops it, the demo's status (or the signal it ends
        # by), the signal the measurement gets first and the status it ends with
        ("Ctrl-C", "wait", "group", signal.SIGINT, (130, -signal.SIGINT), signal.SIGINT, 130),
        ("SIGTERM to the demo's process group", "wait", "group", signal.SIGTERM, (143, -signal.SIGTERM),
         signal.SIGTERM, 143),
        ("SIGTERM to the demo alone", "wait", "demo", signal.SIGTERM, (143,), signal.SIGTERM, 143),
        ("SIGINT to the demo alone", "wait", "demo", signal.SIGINT, (130,), signal.SIGINT, 130),
        ("SIGHUP to the demo alone", "wait", "demo", signal.SIGHUP, (129,), signal.SIGTERM, 143),
        ("SIGTERM to vyl-measure alone", "wait", "measure", signal.SIGTERM, (143,), signal.SIGTERM, 143),
        ("vyl-measure fails", "1", None, None, (1,), None, 1),
    ]
    for name, mode, target, sig, statuses, measure_signal, measure_status in cases:
        with tempfile.TemporaryDirectory(prefix="vyl-check-demo-stop-") as work:
            tree = os.path.join(work, "build")
            for folder in ("cli", "macos", "platform"):
                os.makedirs(os.path.join(tree, folder))
            for link in ("testing", "macos/Runner", "platform/flutter"):
                os.symlink(os.path.join(build, link), os.path.join(tree, link))
            servers = os.path.join(work, "servers")
            waiting = os.path.join(work, "waiting")
            received = os.path.join(work, "received")
            with open(os.path.join(tree, "cli", "vyl-measure"), "w") as f:
                f.write(STAND_IN.format(python=sys.executable, real=os.path.join(build, "cli", "vyl-measure"),
                                        mode=mode, servers=servers, waiting=waiting, received=received))
            os.chmod(os.path.join(tree, "cli", "vyl-measure"), 0o755)
            log = open(os.path.join(work, "output"), "w+")
            demo_process = subprocess.Popen(["bash", demo, tree], stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, start_new_session=True)
            deadline = time.monotonic() + room
            try:
                if target is not None:
                    while not os.path.exists(waiting) and demo_process.poll() is None and time.monotonic() < deadline:
                        time.sleep(0.05)
                    if os.path.exists(waiting):
                        if target == "group":
                            os.killpg(demo_process.pid, sig)
                        elif target == "demo":
                            os.kill(demo_process.pid, sig)
                        else:
                            os.kill(int(open(waiting).read().split()[0]), sig)
                status = demo_process.wait(timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                status = None
            finally:
                if demo_process.poll() is None:
                    os.killpg(demo_process.pid, signal.SIGKILL)
                    demo_process.wait()
            log.seek(0)
            output = log.read()
            started = [line.split() for line in open(servers).read().splitlines()] if os.path.exists(servers) else []
            measurement = open(waiting).read().split() if os.path.exists(waiting) else None
            left = [pid for pid, start_time in started + ([measurement] if measurement else [])
                    if running(pid, start_time)]
            for pid in left:
                os.kill(int(pid), signal.SIGKILL)
            signals = [tuple(map(int, line.split())) for line in open(received)] if os.path.exists(received) else []
            print(f"== {name}: status {status}; the measurement's stop signals (number, code, sender): {signals}"
                  f" (the demo: {demo_process.pid})\n{output}")

            def expect(condition, what):
                if not condition:
                    failures.append(f"{name}: {what}")

            expect(len(started) >= 2, f"the stand-in saw no servers of the demo's: {started}")
            expect(target is None or os.path.exists(waiting), "the measurement never began")
            expect(status in statuses, f"the demo ended with {status}, not {statuses[0]}")
            expect("== The application host" not in output, "the host's part ran")
            if status is not None and status > 0:
                expect(f"vyl-measure ended with status {measure_status} " in output and "the demo stops here" in output,
                       "the demo does not say why it stops")
            expect(not left, f"processes the demo started are still running: {left}")
            if measure_signal is not None:
                expect(signals and signals[0][0] == measure_signal,
                       f"the measurement's first stop signal is not {measure_signal}: {signals}")
                # The same signal from its first sender, or passed on by its parent (the demo).
                first_signal, _, first_sender = signals[0] if signals else (0, 0, 0)
                for signo, code, sender in signals[1:]:
                    expect(signo == first_signal and code == SI_USER and sender in (first_sender, demo_process.pid),
                           f"a second stop for vyl-measure, which ends it at once: {signals}")
    if failures:
        sys.exit("\n".join(failures))
    print("check_demo_stop: every case passed")


if __name__ == "__main__":
    main()
