#!/usr/bin/env python3
"""Runs a shell recipe of a README as a user would, pasted into a shell as one
block: the ```sh block after the line "<!-- recipe: NAME -->", in a directory
of its own where build/ is the build tree and testing/ the source tree's.
Passes when the recipe ends with 0 and its output matches every --expect
pattern. Whatever the recipe left running (servers started with --background
or "&") stays in its process group; that group, and nothing else, is ended
when the recipe is done.

--netns runs it all in a network namespace of its own with nothing but its
loopback: fixed ports of a recipe then meet no other program of the machine
(nor another run of the same test). Without the means to make one (unshare
and ip), the test is skipped (exit status 77).

usage: run_recipe.py README NAME SOURCE_DIR BUILD_DIR [--expect REGEX]... [--timeout SECONDS] [--netns]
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


def end_group(pgid):
    """SIGTERM to the recipe's process group, SIGKILL to what is left of it after a grace."""
    for sig, grace in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)


def run_block(script, root, timeout):
    """The block as one bash script; its status (124 when it ran out of time) and its output."""
    with tempfile.TemporaryFile(mode="w+") as output:
        # A process group of its own: the recipe, and the servers it leaves
        # behind, are ended with it, and nothing else.
        process = subprocess.Popen(["bash", "-c", script], cwd=root, stdout=output, stderr=subprocess.STDOUT,
                                   text=True, start_new_session=True)
        try:
            status = process.wait(timeout=timeout)
            note = ""
        except subprocess.TimeoutExpired:
            status = 124
            note = f"the recipe ran longer than {timeout} s\n"
        finally:
            end_group(process.pid)
            process.wait()
        output.seek(0)
        return status, output.read() + note


def in_own_network(argv):
    """Runs this script again inside a network namespace of its own; its exit status."""
    unshare = shutil.which("unshare")
    ip = shutil.which("ip")
    if not unshare or not ip:
        print("no unshare or ip here: cannot make a network namespace")
        return SKIPPED
    # Root makes the namespace itself (also inside a chroot, where a user
    # namespace is refused); anyone else through a user namespace of their own.
    namespace = ["-n"] if os.geteuid() == 0 else ["-rn"]
    probe = subprocess.run([unshare, *namespace, ip, "link", "set", "lo", "up"], capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"cannot make a network namespace here: {probe.stderr.strip()}")
        return SKIPPED
    inner = [a for a in argv if a != "--netns"] + ["--inside-netns"]
    command = f'"{ip}" link set lo up && exec "$0" "$@"'
    return subprocess.run([unshare, *namespace, "sh", "-c", command, sys.executable, *inner]).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("readme")
    parser.add_argument("name")
    parser.add_argument("source")
    parser.add_argument("build")
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=180)
    parser.add_argument("--netns", action="store_true")
    parser.add_argument("--inside-netns", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.netns:
        sys.exit(in_own_network([os.path.abspath(sys.argv[0])] + sys.argv[1:]))
    script = recipe(args.readme, args.name)
    with tempfile.TemporaryDirectory(prefix="vyl-recipe-") as root:
        os.symlink(os.path.abspath(args.build), os.path.join(root, "build"))
        os.symlink(os.path.join(os.path.abspath(args.source), "testing"), os.path.join(root, "testing"))
        returncode, output = run_block(script, root, args.timeout)
    print(output)
    if returncode != 0:
        sys.exit(f"the recipe {args.name} ended with {returncode}")
    for pattern in args.expect:
        if not re.search(pattern, output, re.MULTILINE):
            sys.exit(f"the recipe's output has nothing that matches {pattern}")


if __name__ == "__main__":
    main()
