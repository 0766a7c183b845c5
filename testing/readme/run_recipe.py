#!/usr/bin/env python3
"""Runs a shell recipe of a README as a user would, from a copy of the
repository's layout: the ```sh block after the line "<!-- recipe: NAME -->",
in a directory of its own where build/ is the build tree and testing/ the
source tree's. Passes when the recipe ends with 0 and its output matches
every --expect pattern.

--each-line runs the block a line at a time, as a user types it into a
terminal: a line that ends in "&" starts in the background, and the next line
waits until the TCP ports its --port options name take connections; the
recipe's status is its last line's, and what the background lines started is
ended (their process groups, and nothing else) when it is done.

--netns runs it all in a network namespace of its own with nothing but its
loopback: fixed ports of a recipe then meet no other program of the machine
(nor another run of the same test). Without the means to make one (unshare
and ip), the test is skipped (exit status 77).

usage: run_recipe.py README NAME SOURCE_DIR BUILD_DIR [--expect REGEX]... [--timeout SECONDS]
                     [--each-line] [--netns]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIPPED = 77


def recipe(readme, name):
    lines = open(readme, encoding="utf-8").read().splitlines()
    marker = f"<!-- recipe: {name} -->"
    try:
        start = lines.index(marker)
    except ValueError:
        sys.exit(f"{readme}: no line {marker}")
    block = []
    inside = False
    for line in lines[start + 1:]:
        if not inside:
            if line.strip() == "```sh":
                inside = True
            elif line.strip():
                sys.exit(f"{readme}: {marker} is not followed by a ```sh block")
            continue
        if line.strip() == "```":
            return "\n".join(block) + "\n"
        block.append(line)
    sys.exit(f"{readme}: the block after {marker} does not end")


def wait_for_ports(line, deadline):
    """Until every TCP port that the line's --port options name takes a connection."""
    for port in re.findall(r"--port[= ](\d+)", line):
        while True:
            try:
                with socket.create_connection(("127.0.0.1", int(port)), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"nothing listens on port {port} after: {line}")
                time.sleep(0.05)


def end_group(process):
    """SIGTERM to the process group of one background line, then SIGKILL after a grace."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def run_each_line(script, root, timeout):
    """The block a line at a time; returns its last line's status and the whole output."""
    lines = [line for line in script.splitlines() if line.strip() and not line.lstrip().startswith("#")]
    deadline = time.monotonic() + timeout
    background = []
    output = []
    status = 0
    try:
        for index, line in enumerate(lines):
            output.append(f"$ {line}\n")
            text = line.rstrip()
            if text.endswith("&"):
                log = open(os.path.join(root, f"background-{index}.log"), "w+")
                background.append((subprocess.Popen(["bash", "-c", text[:-1]], cwd=root, stdout=log,
                                                    stderr=subprocess.STDOUT, start_new_session=True), log))
                wait_for_ports(text, deadline)
                continue
            # A process group of its own, so that a line that hangs is ended
            # with everything it started, and nothing else.
            process = subprocess.Popen(["bash", "-c", text], cwd=root, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, start_new_session=True)
            try:
                printed, _ = process.communicate(timeout=max(1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                printed, _ = process.communicate()
                output.append(printed)
                raise TimeoutError(f"the recipe ran longer than {timeout} s")
            output.append(printed)
            status = process.returncode
    except TimeoutError as error:
        output.append(f"{error}\n")
        status = 124
    finally:
        for process, log in background:
            end_group(process)
            log.seek(0)
            output.append(f"(background) {log.read()}")
            log.close()
    return status, "".join(output)


def in_own_network(argv):
    """Runs this script again inside a network namespace of its own; its exit status."""
    unshare = shutil.which("unshare")
    ip = shutil.which("ip")
    if not unshare or not ip:
        print("no unshare or ip here: cannot make a network namespace")
        return SKIPPED
    probe = subprocess.run([unshare, "-rn", ip, "link", "set", "lo", "up"], capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"cannot make a network namespace here: {probe.stderr.strip()}")
        return SKIPPED
    inner = [a for a in argv if a != "--netns"] + ["--inside-netns"]
    command = f'"{ip}" link set lo up && exec "$0" "$@"'
    return subprocess.run([unshare, "-rn", "sh", "-c", command, sys.executable, *inner]).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("readme")
    parser.add_argument("name")
    parser.add_argument("source")
    parser.add_argument("build")
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=180)
    parser.add_argument("--each-line", action="store_true")
    parser.add_argument("--netns", action="store_true")
    parser.add_argument("--inside-netns", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.netns:
        sys.exit(in_own_network([os.path.abspath(sys.argv[0])] + sys.argv[1:]))
    script = recipe(args.readme, args.name)
    with tempfile.TemporaryDirectory(prefix="vyl-recipe-") as root:
        os.symlink(os.path.abspath(args.build), os.path.join(root, "build"))
        os.symlink(os.path.join(os.path.abspath(args.source), "testing"), os.path.join(root, "testing"))
        if args.each_line:
            returncode, output = run_each_line(script, root, args.timeout)
        else:
            # A process group of its own, so that a recipe that hangs is ended
            # with everything it started, and nothing else.
            process = subprocess.Popen(["bash", "-c", script], cwd=root, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, start_new_session=True)
            try:
                output, _ = process.communicate(timeout=args.timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                output, _ = process.communicate()
                print(output)
                sys.exit(f"the recipe {args.name} ran longer than {args.timeout} s")
            returncode = process.returncode
    print(output)
    if returncode != 0:
        sys.exit(f"the recipe {args.name} ended with {returncode}")
    for pattern in args.expect:
        if not re.search(pattern, output, re.MULTILINE):
            sys.exit(f"the recipe's output has nothing that matches {pattern}")


if __name__ == "__main__":
    main()
