#!/usr/bin/env python3
"""scripts/demo on this build with a stand-in vyl-measure whose full measurement waits until the
test stops it, or fails at once: Ctrl-C (SIGINT to the demo's process group), SIGTERM to the
group or to vyl-measure alone, and a failure (exit status 1) end the demo with that status, run
none of the host's part and leave none of the servers the demo had started running. The stand-in
tells the test when it waits and which processes the demo had started by then (its parent's
other children), so the signal lands in the measurement, not at a time a timer guessed. A
measurement that ends with 3 goes on: check_demo.sh --measurement-ends-with 3.

usage: check_demo_stop.py BUILD_DIR
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

STAND_IN = """#!{python}
import os, signal, sys, time
real, mode, servers, waiting = {real!r}, {mode!r}, {servers!r}, {waiting!r}
if "--controller" not in sys.argv:
    os.execv(real, [real] + sys.argv[1:])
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
# As vyl-measure does: a stop ends the run with 128 + the signal's number.
signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
open(waiting, "w").write(str(os.getpid()))
time.sleep(120)
sys.exit(99)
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
        # name, the stand-in's mode, how the test stops it, the demo's status (or the signal it ends by)
        ("Ctrl-C", "wait", "group", signal.SIGINT, (130, -signal.SIGINT)),
        ("SIGTERM to the demo's process group", "wait", "group", signal.SIGTERM, (143, -signal.SIGTERM)),
        ("SIGTERM to vyl-measure alone", "wait", "measure", signal.SIGTERM, (143,)),
        ("vyl-measure fails", "1", None, None, (1,)),
    ]
    for name, mode, target, sig, statuses in cases:
        with tempfile.TemporaryDirectory(prefix="vyl-check-demo-stop-") as work:
            tree = os.path.join(work, "build")
            for folder in ("cli", "macos", "platform"):
                os.makedirs(os.path.join(tree, folder))
            for link in ("testing", "macos/Runner", "platform/flutter"):
                os.symlink(os.path.join(build, link), os.path.join(tree, link))
            servers = os.path.join(work, "servers")
            waiting = os.path.join(work, "waiting")
            with open(os.path.join(tree, "cli", "vyl-measure"), "w") as f:
                f.write(STAND_IN.format(python=sys.executable, real=os.path.join(build, "cli", "vyl-measure"),
                                        mode=mode, servers=servers, waiting=waiting))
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
                        else:
                            os.kill(int(open(waiting).read()), sig)
                status = demo_process.wait(timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                status = None
            finally:
                if demo_process.poll() is None:
                    os.killpg(demo_process.pid, signal.SIGKILL)
                    demo_process.wait()
            log.seek(0)
            output = log.read()
            print(f"== {name}: status {status}\n{output}")
            started = [line.split() for line in open(servers).read().splitlines()] if os.path.exists(servers) else []
            left = [pid for pid, start_time in started if running(pid, start_time)]
            for pid in left:
                os.kill(int(pid), signal.SIGKILL)

            def expect(condition, what):
                if not condition:
                    failures.append(f"{name}: {what}")

            expect(len(started) >= 2, f"the stand-in saw no servers of the demo's: {started}")
            expect(target is None or os.path.exists(waiting), "the measurement never began")
            expect(status in statuses, f"the demo ended with {status}, not {statuses[0]}")
            expect("== The application host" not in output, "the host's part ran")
            if status is not None and status > 0:
                expect(f"vyl-measure ended with status {status} " in output and "the demo stops here" in output,
                       "the demo does not say why it stops")
            expect(not left, f"servers the demo started are still running: {left}")
    if failures:
        sys.exit("\n".join(failures))
    print("check_demo_stop: every case passed")


if __name__ == "__main__":
    main()
