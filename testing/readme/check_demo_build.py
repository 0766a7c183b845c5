#!/usr/bin/env python3
"""The build step of scripts/demo --build, on a tree of its own with a
stand-in cmake that only notes its calls: the first run configures and
builds; a second one, with nothing changed, neither configures nor builds and
starts at once; a changed source, other settings or a failed build make the
next run build again.

usage: check_demo_build.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

FAKE_CMAKE = """#!/bin/sh
echo "$*" >> "$CMAKE_CALLS"
[ -z "$CMAKE_FAILS" ] || exit 1
if [ "$1" = --build ]; then
  mkdir -p "$2/cli" "$2/testing/peers"
  for program in "$2/cli/vyl-measure" "$2/testing/peers/controller-peer"; do
    printf '#!/bin/sh\\n' > "$program"; chmod +x "$program"
  done
fi
"""


def main():
    source = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="vyl-demo-build-") as work:
        root = os.path.join(work, "tree")
        os.makedirs(os.path.join(root, "scripts"))
        shutil.copy(os.path.join(source, "scripts", "demo"), os.path.join(root, "scripts", "demo"))
        with open(os.path.join(root, "scripts", "install-deps"), "w") as f:
            f.write("echo 'install-deps: all packages present'\n")
        with open(os.path.join(root, "main.cpp"), "w") as f:
            f.write("int main() {}\n")
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "cmake"), "w") as f:
            f.write(FAKE_CMAKE)
        os.chmod(os.path.join(bin_dir, "cmake"), 0o755)
        calls = os.path.join(work, "cmake-calls")

        def run(name, expect_build, expect_status=0, **environment):
            open(calls, "w").close()
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], CMAKE_CALLS=calls, **environment)
            started = time.monotonic()
            process = subprocess.run(["bash", os.path.join(root, "scripts", "demo"), "--build", "--build-only",
                                      os.path.join(root, "build")], env=env, capture_output=True, text=True,
                                     timeout=60)
            took = time.monotonic() - started
            made = open(calls).read().splitlines()
            print(f"{name}: status {process.returncode}, {took:.2f} s, cmake calls {made}\n{process.stdout}")
            if process.returncode != expect_status:
                failures.append(f"{name}: status {process.returncode}, not {expect_status}: {process.stderr}")
            configured = any(call.startswith("-S ") for call in made)
            built = any(call.startswith("--build ") for call in made)
            if configured != expect_build or (built != expect_build and expect_status == 0):
                failures.append(f"{name}: configured {configured}, built {built}; expected {expect_build} both")
            if not expect_build and "no source changed since" not in process.stdout:
                failures.append(f"{name}: does not say that it uses the build as it is: {process.stdout}")

        run("first run", True)
        run("second run, nothing changed", False)
        # A source changed after the build started.
        os.utime(os.path.join(root, "main.cpp"))
        run("a source changed", True)
        run("after that build", False)
        run("other settings", True, CMAKE_FLAGS="-DVYL_SANITIZE=address")
        run("the same other settings", False, CMAKE_FLAGS="-DVYL_SANITIZE=address")
        run("a build that fails", True, 1, CMAKE_FAILS="1")
        run("after a failed build", True)
        os.remove(os.path.join(root, "build", "cli", "vyl-measure"))
        run("a program gone from the build tree", True)
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
