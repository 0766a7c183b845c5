#!/usr/bin/env python3
"""scripts/install-deps as it is, against stand-ins of dpkg-query, apt-get and
id on PATH: a machine with none, some or all of its packages, packages that
dpkg knows only as removed, apt-get failing, and a user who is not root. The
stand-in dpkg-query behaves as Debian's does: one line for each package it
knows, "no packages found" on standard error and exit status 1 for each it
does not.

usage: check_install_deps.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

DPKG_QUERY = """#!/bin/sh
# -W -f=FORMAT PACKAGE...: the packages asked for go to $QUERIED.
shift 2
status=0
for p in "$@"; do
  echo "$p" >> "$QUERIED"
  case " $INSTALLED " in
    *" $p "*|" * ") echo "$p install ok installed"; continue ;;
  esac
  case " $REMOVED " in
    *" $p "*) echo "$p deinstall ok config-files"; continue ;;
  esac
  echo "dpkg-query: no packages found matching $p" >&2
  status=1
done
exit $status
"""

APT_GET = """#!/bin/sh
echo "$* policy:$( [ -x "$INSTALL_DEPS_POLICY_RC" ] && cat "$INSTALL_DEPS_POLICY_RC" | tail -n 1)" >> "$APT_CALLS"
if [ "$1" = install ] && [ -n "$APT_FAILS" ]; then
  echo "E: Unable to locate package $APT_FAILS" >&2
  exit 100
fi
"""

ID = """#!/bin/sh
echo "${FAKE_UID:-0}"
"""


def main():
    script = os.path.join(sys.argv[1], "scripts", "install-deps")
    failures = []
    with tempfile.TemporaryDirectory(prefix="vyl-install-deps-") as work:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("id", ID)):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        queried_file = os.path.join(work, "queried")
        calls_file = os.path.join(work, "apt-calls")
        policy = os.path.join(work, "policy-rc.d")

        def run(name, installed="", removed="", uid="0", apt_fails=""):
            for path in (queried_file, calls_file):
                open(path, "w").close()
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], QUERIED=queried_file,
                       APT_CALLS=calls_file, INSTALLED=installed, REMOVED=removed, FAKE_UID=uid,
                       APT_FAILS=apt_fails, INSTALL_DEPS_POLICY_RC=policy)
            process = subprocess.run(["bash", script], env=env, capture_output=True, text=True, timeout=60)
            queried = open(queried_file).read().split()
            calls = open(calls_file).read().splitlines()
            print(f"{name}: status {process.returncode}\n  stdout: {process.stdout.strip()}\n"
                  f"  stderr: {process.stderr.strip()}\n  apt-get: {calls}")
            if os.path.exists(policy):
                failures.append(f"{name}: the policy file is left behind")
            return process, queried, calls

        def expect(name, condition, what):
            if not condition:
                failures.append(f"{name}: {what}")

        name = "none present"
        process, queried, calls = run(name)
        expect(name, process.returncode == 0, f"status {process.returncode}")
        expect(name, len(queried) > 10, f"asked dpkg-query for {queried}")
        expect(name, calls[:1] == ["update -qq policy:exit 101"], f"no apt-get update first: {calls}")
        expect(name, len(calls) == 2 and calls[1].split(" policy:")[0].split()[-len(queried):] == queried,
               f"does not install every package asked for: {calls}")
        expect(name, calls[-1:] and calls[-1].endswith("policy:exit 101"),
               "no policy that refuses service starts while installing")
        expect(name, "installing " + " ".join(queried) in process.stdout, "does not say what it installs")

        name = "some present, some only removed"
        present = queried[:3]
        process, _, calls = run(name, installed=" ".join(present), removed=queried[3])
        wanted = queried[3:]
        expect(name, process.returncode == 0, f"status {process.returncode}")
        expect(name, len(calls) == 2 and calls[1].split(" policy:")[0].split()[-len(wanted):] == wanted
               and not any(p in calls[1].split() for p in present),
               f"does not install exactly the missing packages {wanted}: {calls}")

        name = "all present"
        process, _, calls = run(name, installed="*")
        expect(name, process.returncode == 0, f"status {process.returncode}")
        expect(name, calls == [], f"runs apt-get: {calls}")
        expect(name, "all packages present" in process.stdout, "does not say so")

        name = "apt-get fails"
        process, _, calls = run(name, apt_fails=queried[0])
        expect(name, process.returncode == 100, f"status {process.returncode}, not apt-get's 100")
        expect(name, f"E: Unable to locate package {queried[0]}" in process.stderr, "apt's message is not shown")
        expect(name, "failed with exit status 100" in process.stderr, "does not say which step failed")

        name = "not root"
        process, _, calls = run(name, installed=" ".join(present), uid="1000")
        expect(name, process.returncode == 1, f"status {process.returncode}")
        expect(name, calls == [], f"runs apt-get: {calls}")
        lines = process.stderr.strip().splitlines()
        expect(name, len(lines) == 1 and "as root" in lines[0] and queried[3] in lines[0],
               f"not one line naming the missing packages and root: {lines}")

        name = "not root, all present"
        process, _, calls = run(name, installed="*", uid="1000")
        expect(name, process.returncode == 0 and calls == [], f"status {process.returncode}, apt-get {calls}")
    if failures:
        sys.exit("\n".join(failures))
    print("install-deps: every case passed")


if __name__ == "__main__":
    main()
