#!/usr/bin/env bash
# scripts/test-debian13.sh without the network and without building a root:
# which archives it takes from the settings and from apt sources in both forms
# (the fixtures in tests/apt-sources/), and that its --inside steps, started
# any other way than by the script itself, refuse and mount nothing.
set -uo pipefail
source_dir=$1
script=$source_dir/scripts/test-debian13.sh
fixtures=$source_dir/tests/apt-sources
work=$(mktemp -d)
passed=0 failed=0
expect() {  # expect DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@"; then echo "ok: $description"; passed=$((passed + 1)); else echo "FAILED: $description"; failed=$((failed + 1)); fi
}

# ---- Which archives ----------------------------------------------------------

# archives FIXTURE [SETTING=VALUE...]: what the script chooses for a Debian 12
# machine with FIXTURE's sources, as its two lines joined by a space, or
# "stops naming SETTING..." with the settings its message asks for.
archives() {
  local fixture=$1
  shift
  local out
  if out=$(env -u DEBIAN13_MIRROR -u DEBIAN13_SECURITY_MIRROR "$@" \
    "$script" --archives "$fixtures/$fixture" bookworm 2>"$work/archives.err"); then
    echo "${out//$'\n'/ }"
    return
  fi
  local named=()
  grep -q 'set DEBIAN13_MIRROR ' "$work/archives.err" && named+=(DEBIAN13_MIRROR)
  grep -q 'set DEBIAN13_SECURITY_MIRROR ' "$work/archives.err" && named+=(DEBIAN13_SECURITY_MIRROR)
  echo "stops naming ${named[*]}"
}

main=DEBIAN13_MIRROR=http://mirror.example/debian
security=DEBIAN13_SECURITY_MIRROR=http://security.example/debian-security
setting_main=DEBIAN13_MIRROR=http://127.0.0.1:1/set-mirror
setting_security=DEBIAN13_SECURITY_MIRROR=http://127.0.0.1:1/set-security
while IFS='|' read -r description fixture settings expected; do
  # shellcheck disable=SC2086  # the settings column holds zero or more words
  expect "$description" test "$(archives $fixture $settings)" = "$expected"
done <<EOF
deb822 sources: the machine's archives, not a source, switched-off or other vendor's one|deb822||$main $security
one-line sources: http(s) only, options and trailing slash dropped|one-line||DEBIAN13_MIRROR=https://mirror.example/debian $security
both forms in one machine|both-forms||$main $security
a setting wins over the sources|deb822|$setting_main|$setting_main $security
both settings need no sources|other-release|$setting_main $setting_security|$setting_main $setting_security
sources of another release only: stops, naming both settings|other-release||stops naming DEBIAN13_MIRROR DEBIAN13_SECURITY_MIRROR
no security archive: stops, naming that setting|no-security||stops naming DEBIAN13_SECURITY_MIRROR
no security archive, but its setting given|no-security|$setting_security|$main $setting_security
EOF

# ---- --inside refuses to start by hand ---------------------------------------

# A copy of the script in a tree of its own, with a root of the layout the
# steps mount into, so that a step that does not refuse mounts where the
# machine's findmnt shows it, and nothing of the checkout is touched.
tree=$work/tree
tree_root=$tree/build/debian13/root
elsewhere=$work/elsewhere
mkdir -p "$tree/scripts" "$work/repository.git"
cp "$script" "$tree/scripts/"
for dir in "$tree_root" "$elsewhere"; do mkdir -p "$dir/proc" "$dir/sys" "$dir/dev"; done
undo_mounts() {  # what a step that failed to refuse mounted, innermost first
  local target
  findmnt -rn -o TARGET | grep "^$work/" | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null  # a lazy unmount takes the mounts under it too
  done
  rm -rf --one-file-system "$work"
}
trap undo_mounts EXIT
copy=$tree/scripts/test-debian13.sh

# refuses LAUNCHER... -- ARGUMENTS...: the copy started with ARGUMENTS through
# LAUNCHER ends with a failure that says it refused, and the machine's mounts
# are as they were.
refuses() {
  local launcher=()
  while [[ $1 != -- ]]; do launcher+=("$1"); shift; done
  shift
  local before after status
  before=$(findmnt -rn)
  timeout 60 "${launcher[@]}" "$copy" --inside "$@" >"$work/inside.log" 2>&1
  status=$?
  after=$(findmnt -rn)
  ((status != 0)) && grep -q 'refusing, nothing mounted' "$work/inside.log" && [[ $before == "$after" ]]
}

expect "--inside test started by hand refuses" \
  refuses -- test "$tree_root" "$work/repository.git" HEAD project
expect "--inside debootstrap started by hand refuses" \
  refuses -- debootstrap "$tree_root" http://127.0.0.1:1/debian
if ((EUID == 0)); then
  expect "--inside in a PID namespace of its own but the machine's /proc and mounts refuses" \
    refuses unshare --pid --fork -- test "$tree_root" "$work/repository.git" HEAD project
  expect "--inside in namespaces of its own on a root outside build/debian13 refuses" \
    refuses unshare --mount --propagation private --pid --fork --mount-proc -- \
    test "$elsewhere" "$work/repository.git" HEAD project
else
  echo "skipped: the --inside cases in namespaces need root"
fi

echo "$passed passed, $failed failed"
((failed == 0))
