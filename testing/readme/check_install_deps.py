#!/usr/bin/env python3
"""scripts/install-deps as it is, against stand-ins of dpkg-query, apt-get, id
and sudo on a PATH of their own: a machine with none, some or all of its
packages, packages that dpkg knows only as removed, apt-get failing, a machine
with a service policy of its own, and a user who is not root, with sudo
installed or not. The stand-in dpkg-query behaves as Debian's does: one line
for each package it knows, "no packages found" on standard error and exit
status 1 for each it does not.

Runs that get as far as installing run as root in a mount namespace of their
own whose /usr/sbin is a folder of the test's: the policy the script puts
there while apt-get runs is what apt-get sees, and the machine's own /usr/sbin
is never written. Where no such namespace can be made, those cases are
skipped (exit status 77) after the others have run.

usage: check_install_deps.py SOURCE_DIR
"""
import os
import shutil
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

# What apt-get's package scripts would ask before starting a service.
APT_GET = """#!/bin/sh
echo "$* policy:$( [ -x /usr/sbin/policy-rc.d ] && cat /usr/sbin/policy-rc.d | tail -n 1)" >> "$APT_CALLS"
if [ "$1" = install ] && [ -n "$APT_FAILS" ]; then
  echo "E: Unable to locate package $APT_FAILS" >&2
  exit 100
fi
"""

ID = """#!/bin/sh
echo "${FAKE_UID:-0}"
"""

SUDO = """#!/bin/sh
echo "sudo $*" >> "$APT_CALLS"
"""

# The other programs the script and the stand-ins run.
TOOLS = ("awk", "cat", "chmod", "rm", "tail")


def namespace_prefix(sbin):
    """The command that runs what follows it as root with `sbin` as /usr/sbin, in a mount
    namespace that ends with it; a user who is not root maps themselves to root in a user
    namespace for it."""
    unshare, mount = shutil.which("unshare"), shutil.which("mount")
    if not unshare or not mount:
        return None, "unshare or mount is not installed"
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    prefix = [unshare, *user, "--mount", "--propagation", "private", "/bin/sh", "-c",
              f'"{mount}" --bind "$0" /usr/sbin && exec "$@"', sbin]
    probe = subprocess.run([*prefix, "/bin/true"], capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return None, f"no mount namespace of its own: {probe.stderr.strip()}"
    return prefix, ""


def main():
    script = os.path.join(sys.argv[1], "scripts", "install-deps")
    bash = shutil.which("bash")
    failures = []
    skipped = []
    with tempfile.TemporaryDirectory(prefix="vyl-install-deps-") as work:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("id", ID)):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        # The same with sudo installed.
        sudo_bin_dir = os.path.join(work, "bin-with-sudo")
        shutil.copytree(bin_dir, sudo_bin_dir, symlinks=True)
        with open(os.path.join(sudo_bin_dir, "sudo"), "w") as f:
            f.write(SUDO)
        os.chmod(os.path.join(sudo_bin_dir, "sudo"), 0o755)
        sbin = os.path.join(work, "sbin")
        os.makedirs(sbin)
        policy = os.path.join(sbin, "policy-rc.d")
        as_root, why_not = namespace_prefix(sbin)
        queried_file = os.path.join(work, "queried")
        calls_file = os.path.join(work, "apt-calls")
        elsewhere = os.path.join(work, "elsewhere")

        def run(name, installed="", removed="", uid="0", apt_fails="", sudo=False):
            """None where the case needs the namespace and there is none."""
            installs = uid == "0" and installed != "*"
            if installs and as_root is None:
                skipped.append(name)
                return None, [], []
            for path in (queried_file, calls_file):
                open(path, "w").close()
            env = dict(os.environ, PATH=sudo_bin_dir if sudo else bin_dir, QUERIED=queried_file,
                       APT_CALLS=calls_file, INSTALLED=installed, REMOVED=removed, FAKE_UID=uid,
                       APT_FAILS=apt_fails,
                       # No variable of the caller's decides what a script run as root writes.
                       INSTALL_DEPS_POLICY_RC=elsewhere)
            command = [*(as_root if installs else []), bash, script]
            process = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
            queried = open(queried_file).read().split()
            calls = open(calls_file).read().splitlines()
            print(f"{name}: status {process.returncode}\n  stdout: {process.stdout.strip()}\n"
                  f"  stderr: {process.stderr.strip()}\n  apt-get: {calls}")
            return process, queried, calls

        def expect(name, condition, what):
            if not condition:
                failures.append(f"{name}: {what}")

        def expect_no_policy_left(name):
            expect(name, not os.path.lexists(policy), "the policy file is left behind")
            expect(name, not os.path.lexists(elsewhere), "a policy file is written where the caller said")

        # dpkg-query is asked before the script looks at the user: the list of packages comes
        # from here, as no user, so every case has it.
        name = "not root"
        process, queried, calls = run(name, uid="1000")
        expect(name, len(queried) > 10, f"asked dpkg-query for {queried}")
        present = queried[:3]
        process, _, calls = run(name, installed=" ".join(present), uid="1000")
        expect(name, process.returncode == 1, f"status {process.returncode}")
        expect(name, calls == [], f"runs apt-get: {calls}")
        lines = process.stderr.strip().splitlines()
        expect(name, len(lines) == 1 and "as root" in lines[0] and queried[3] in lines[0],
               f"not one line naming the missing packages and root: {lines}")
        expect(name, lines[-1:] and lines[-1].endswith("su -c 'bash scripts/install-deps'"),
               f"does not name su where sudo is not installed: {lines}")

        name = "not root, sudo installed"
        process, _, calls = run(name, installed=" ".join(present), uid="1000", sudo=True)
        lines = process.stderr.strip().splitlines()
        expect(name, process.returncode == 1 and calls == [], f"status {process.returncode}, calls {calls}")
        expect(name, len(lines) == 1 and lines[0].endswith("e.g. sudo bash scripts/install-deps")
               and "su -c" not in lines[0], f"does not name sudo: {lines}")

        name = "not root, all present"
        process, _, calls = run(name, installed="*", uid="1000")
        expect(name, process.returncode == 0 and calls == [], f"status {process.returncode}, apt-get {calls}")

        name = "all present"
        process, _, calls = run(name, installed="*")
        expect(name, process.returncode == 0, f"status {process.returncode}")
        expect(name, calls == [], f"runs apt-get: {calls}")
        expect(name, "all packages present" in process.stdout, "does not say so")

        name = "none present"
        process, _, calls = run(name)
        if process:
            expect(name, process.returncode == 0, f"status {process.returncode}")
            expect(name, calls[:1] == ["update -qq policy:exit 101"], f"no apt-get update first: {calls}")
            expect(name, len(calls) == 2 and calls[1].split(" policy:")[0].split()[-len(queried):] == queried,
                   f"does not install every package asked for: {calls}")
            expect(name, calls[-1:] and calls[-1].endswith("policy:exit 101"),
                   "no policy that refuses service starts while installing")
            expect(name, "installing " + " ".join(queried) in process.stdout, "does not say what it installs")
            expect_no_policy_left(name)

        name = "some present, some only removed"
        process, _, calls = run(name, installed=" ".join(present), removed=queried[3])
        wanted = queried[3:]
        if process:
            expect(name, process.returncode == 0, f"status {process.returncode}")
            expect(name, len(calls) == 2 and calls[1].split(" policy:")[0].split()[-len(wanted):] == wanted
                   and not any(p in calls[1].split() for p in present),
                   f"does not install exactly the missing packages {wanted}: {calls}")
            expect_no_policy_left(name)

        name = "apt-get fails"
        process, _, calls = run(name, apt_fails=queried[0])
        if process:
            expect(name, process.returncode == 100, f"status {process.returncode}, not apt-get's 100")
            expect(name, f"E: Unable to locate package {queried[0]}" in process.stderr, "apt's message is not shown")
            expect(name, "failed with exit status 100" in process.stderr, "does not say which step failed")
            expect_no_policy_left(name)

        name = "a policy of the machine's own"
        with open(policy, "w") as f:
            f.write("#!/bin/sh\n# the machine's\nexit 0\n")
        os.chmod(policy, 0o755)
        process, _, calls = run(name)
        if process:
            expect(name, process.returncode == 0, f"status {process.returncode}")
            expect(name, len(calls) == 2 and all(call.endswith("policy:exit 0") for call in calls),
                   f"apt-get did not run under the machine's policy: {calls}")
            expect(name, os.path.exists(policy) and open(policy).read() == "#!/bin/sh\n# the machine's\nexit 0\n",
                   "the machine's policy is changed or gone")
    if failures:
        sys.exit("\n".join(failures))
    if skipped:
        print(f"install-deps: skipped as root ({why_not}): {', '.join(skipped)}; every other case passed")
        sys.exit(77)
    print("install-deps: every case passed")


if __name__ == "__main__":
    main()
