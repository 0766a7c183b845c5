#!/usr/bin/env python3
"""Runs a shell recipe of a README as a user would, from a copy of the
repository's layout: the ```sh block after the line "<!-- recipe: NAME -->",
in a directory of its own where build/ is the build tree and testing/ the
source tree's. Passes when the recipe ends with 0 and its output matches
every --expect pattern.

usage: run_recipe.py README NAME SOURCE_DIR BUILD_DIR [--expect REGEX]... [--timeout SECONDS]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("readme")
    parser.add_argument("name")
    parser.add_argument("source")
    parser.add_argument("build")
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=180)
    args = parser.parse_args()
    script = recipe(args.readme, args.name)
    with tempfile.TemporaryDirectory(prefix="vyl-recipe-") as root:
        os.symlink(os.path.abspath(args.build), os.path.join(root, "build"))
        os.symlink(os.path.join(os.path.abspath(args.source), "testing"), os.path.join(root, "testing"))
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
    print(output)
    if process.returncode != 0:
        sys.exit(f"the recipe {args.name} ended with {process.returncode}")
    for pattern in args.expect:
        if not re.search(pattern, output, re.MULTILINE):
            sys.exit(f"the recipe's output has nothing that matches {pattern}")


if __name__ == "__main__":
    main()
