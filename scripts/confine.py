#!/usr/bin/python3
"""Runs a command as a container runtime's default settings would confine it.

    confine.py PROFILE COMMAND...

Run as root. The command runs as root still, but under the seccomp profile
PROFILE (a container runtime's JSON profile, such as Docker's default.json)
and with only the capabilities that Docker keeps by default, so that a test
can see on a machine without a container runtime what a container with the
default settings refuses: personality() with most flags, unshare(), mount()
and namespaces, among others.

The profile is applied the way the runtimes read it: a rule counts only for
this machine's architecture, this kernel and the capabilities kept; a rule
whose conditions test the same argument more than once is an OR of them, any
other an AND. The filter is loaded first, while root may still load one
without no_new_privs (as the runtimes do when not asked for it), and
setpriv then lowers the capabilities as it starts the command.
"""
import json
import os
import platform
import sys

import seccomp

# Docker's default capability set.
DOCKER_CAPABILITIES = [
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FSETID", "CAP_FOWNER", "CAP_MKNOD",
    "CAP_NET_RAW", "CAP_SETGID", "CAP_SETUID", "CAP_SETFCAP", "CAP_SETPCAP",
    "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT", "CAP_KILL", "CAP_AUDIT_WRITE",
]
ARCHITECTURE = "amd64"  # the profiles' name for x86-64
SUB_ARCHITECTURES = {"SCMP_ARCH_X86": seccomp.Arch.X86, "SCMP_ARCH_X32": seccomp.Arch.X32}
OPERATORS = {
    "SCMP_CMP_EQ": seccomp.EQ, "SCMP_CMP_NE": seccomp.NE, "SCMP_CMP_LT": seccomp.LT,
    "SCMP_CMP_LE": seccomp.LE, "SCMP_CMP_GT": seccomp.GT, "SCMP_CMP_GE": seccomp.GE,
    "SCMP_CMP_MASKED_EQ": seccomp.MASKED_EQ,
}


def fail(message):
    sys.exit("confine.py: " + message)


def kernel_version():
    numbers = platform.release().split("-")[0].split(".")
    return tuple(int(n) for n in numbers[:2] if n.isdigit())


def applies(rule):
    includes = rule.get("includes") or {}
    excludes = rule.get("excludes") or {}
    if any(cap not in DOCKER_CAPABILITIES for cap in includes.get("caps") or []):
        return False
    if any(cap in DOCKER_CAPABILITIES for cap in excludes.get("caps") or []):
        return False
    if includes.get("arches") and ARCHITECTURE not in includes["arches"]:
        return False
    if ARCHITECTURE in (excludes.get("arches") or []):
        return False
    minimum = includes.get("minKernel")
    if minimum and kernel_version() < tuple(int(n) for n in minimum.split(".")[:2]):
        return False
    return True


def action_of(rule, default_errno):
    name = rule["action"]
    if name == "SCMP_ACT_ALLOW":
        return seccomp.ALLOW
    if name == "SCMP_ACT_ERRNO":
        return seccomp.ERRNO(rule.get("errnoRet") or default_errno)
    if name == "SCMP_ACT_LOG":
        return seccomp.LOG
    if name in ("SCMP_ACT_KILL", "SCMP_ACT_KILL_THREAD"):
        return seccomp.KILL
    if name == "SCMP_ACT_KILL_PROCESS":
        return seccomp.KILL_PROCESS
    fail("the profile asks for an action this tool does not know: " + name)


def build_filter(profile):
    default_errno = profile.get("defaultErrnoRet") or 1  # EPERM, as Docker says it
    default = action_of({"action": profile["defaultAction"]}, default_errno)
    rules = seccomp.SyscallFilter(defaction=default)
    for entry in profile.get("archMap") or []:
        if entry["architecture"] == "SCMP_ARCH_X86_64":
            for sub in entry.get("subArchitectures") or []:
                if sub in SUB_ARCHITECTURES:
                    rules.add_arch(SUB_ARCHITECTURES[sub])
    for rule in profile["syscalls"]:
        if not applies(rule):
            continue
        action = action_of(rule, default_errno)
        if action == default:
            continue  # libseccomp refuses a rule that only repeats the default
        conditions = [seccomp.Arg(a["index"], OPERATORS[a["op"]], a["value"], a.get("valueTwo", 0))
                      for a in rule.get("args") or []]
        indexes = [a["index"] for a in rule.get("args") or []]
        alternatives = [[c] for c in conditions] if len(set(indexes)) < len(indexes) else [conditions]
        for name in rule["names"]:
            for condition_set in alternatives:
                try:
                    rules.add_rule(action, name, *condition_set)
                except (RuntimeError, ValueError):
                    pass  # a call this architecture or libseccomp does not have
    return rules


def main():
    if len(sys.argv) < 3:
        fail("usage: confine.py PROFILE COMMAND...")
    if os.geteuid() != 0:
        fail("run it as root: it lowers root's capabilities as a container's root has them")
    with open(sys.argv[1]) as profile_file:
        rules = build_filter(json.load(profile_file))
    kept = ",".join("+" + cap[len("CAP_"):].lower() for cap in DOCKER_CAPABILITIES)
    rules.load()
    os.execvp("setpriv", ["setpriv", "--inh-caps=-all," + kept, "--ambient-caps=-all",
                          "--bounding-set=-all," + kept, "--", *sys.argv[2:]])


if __name__ == "__main__":
    main()
