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
other an AND; a call that this libseccomp does not know is passed over, as
runc passes it over. Anything else in the profile that cannot be loaded is an
error: a filter that is laxer than the profile would prove nothing. The filter
is loaded first, without no_new_privs, as Docker loads it when not asked for
no-new-privileges (which root may do), and setpriv then lowers the
capabilities as it starts the command.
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
# This machine's architecture by the profiles' two names for it: the one that
# a rule's "arches" uses, and the one of "archMap".
ARCHITECTURES = {
    "x86_64": ("amd64", "SCMP_ARCH_X86_64"),
    "aarch64": ("arm64", "SCMP_ARCH_AARCH64"),
}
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


def machine_architecture():
    machine = platform.machine()
    if machine not in ARCHITECTURES:
        fail("this machine's architecture, " + machine + ", is not one this tool knows")
    return ARCHITECTURES[machine]


ARCHITECTURE, ARCH_MAP_NAME = machine_architecture()


def libseccomp_arch(name):
    """The libseccomp architecture of a profile's SCMP_ARCH_ name."""
    arch = getattr(seccomp.Arch, name[len("SCMP_ARCH_"):], None)
    if not name.startswith("SCMP_ARCH_") or arch is None:
        fail("the profile names an architecture this tool does not know: " + name)
    return arch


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
    # Docker leaves no_new_privs off unless asked for no-new-privileges.
    rules.set_attr(seccomp.Attr.CTL_NNP, 0)
    for entry in profile.get("archMap") or []:
        if entry["architecture"] == ARCH_MAP_NAME:
            for sub in entry.get("subArchitectures") or []:
                rules.add_arch(libseccomp_arch(sub))
    for rule in profile["syscalls"]:
        if not applies(rule):
            continue
        action = action_of(rule, default_errno)
        if action == default:
            continue  # libseccomp refuses a rule that only repeats the default
        for a in rule.get("args") or []:
            if a["op"] not in OPERATORS:
                fail("the profile compares with an operator this tool does not know: " + a["op"])
        conditions = [seccomp.Arg(a["index"], OPERATORS[a["op"]], a["value"], a.get("valueTwo", 0))
                      for a in rule.get("args") or []]
        indexes = [a["index"] for a in rule.get("args") or []]
        alternatives = [[c] for c in conditions] if len(set(indexes)) < len(indexes) else [conditions]
        for name in rule["names"]:
            if seccomp.resolve_syscall(seccomp.Arch.NATIVE, name) < 0:
                continue  # a call that this libseccomp does not know
            for condition_set in alternatives:
                try:
                    rules.add_rule(action, name, *condition_set)
                except (RuntimeError, ValueError, OSError) as error:
                    fail("cannot load the profile's rule for " + name + ": " + str(error))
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
