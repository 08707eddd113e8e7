#!/usr/bin/env bash
# scripts/test-debian13.sh without the network, without namespaces and
# without building a root: which archives it takes from the settings and from
# apt sources in both forms (the fixtures in tests/apt-sources/), which
# settings it refuses, how it names what a machine lacks, that `make clean`
# during a run removes nothing the run holds (mmdebstrap and unshare are
# stubs that wait on fifos), and that a clean removes only what this
# checkout's runs left. Run as root, it also checks what other users meet: a
# checkout of another user is refused before any of its git configuration
# runs, and nothing of a run can be read by another uid.
set -uo pipefail
source_dir=$1
script=$source_dir/scripts/test-debian13.sh
fixtures=$source_dir/tests/apt-sources
# shellcheck source=SCRIPTDIR/expect.sh
source "$source_dir/tests/expect.sh"
make_work_dir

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
  grep -q 'is no single http(s) address' "$work/archives.err" && named+=(an-address)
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
an archive that is no http(s) address: stops|deb822|DEBIAN13_MIRROR=ftp://mirror.example/debian|stops naming an-address
EOF

# A setting holds one address or nothing: whatever else would reach apt's
# sources as options or lines of their own. Values with escapes (printf %b).
while IFS='|' read -r description setting value; do
  value=$(printf '%b.' "$value") && value=${value%.}
  expect "a setting that is no single address is refused: $description" \
    test "$(archives deb822 "$setting=$value")" = "stops naming an-address"
done <<'EOF'
a second, unverified archive on a line of its own|DEBIAN13_MIRROR|http://mirror.example/debian trixie main\ndeb [trusted=yes] http://evil.example/debian
options in brackets|DEBIAN13_MIRROR|[trusted=yes] http://mirror.example/debian
a space|DEBIAN13_SECURITY_MIRROR|http://security.example/debian-security extra
a newline at its end|DEBIAN13_SECURITY_MIRROR|http://security.example/debian-security\n
a user and password in it|DEBIAN13_MIRROR|http://user:secret@mirror.example/debian
EOF

# ---- What the machine lacks, named -------------------------------------------

# The trial that the script makes first is a stub unshare that refuses with
# $STUB_UNSHARE_REFUSES when set; the cause is read from a fixture /etc and
# /proc made for each row.
set -e
stubs=$work/stubs
mkdir -p "$stubs"
cat >"$stubs/unshare" <<'STUB'
#!/bin/sh
[ -z "$STUB_UNSHARE_REFUSES" ] && exit 0
echo "unshare: $STUB_UNSHARE_REFUSES" >&2
exit 1
STUB
chmod +x "$stubs/unshare"
set +e

# machine DIR SUBIDS CLONE MAX APPARMOR SECCOMP CAPEFF: a fixture of /etc and
# /proc; "-" leaves a file out, as a kernel without that setting does.
machine() {
  local dir=$1 subids=$2 clone=$3 max=$4 apparmor=$5 seccomp=$6 cap_eff=$7
  rm -rf "$dir"
  mkdir -p "$dir/etc" "$dir/proc/sys/kernel" "$dir/proc/sys/user" "$dir/proc/self"
  tr ' ' '\n' <<<"$subids" | tee "$dir/etc/subuid" >"$dir/etc/subgid"
  [[ $clone == - ]] || echo "$clone" >"$dir/proc/sys/kernel/unprivileged_userns_clone"
  [[ $max == - ]] || echo "$max" >"$dir/proc/sys/user/max_user_namespaces"
  [[ $apparmor == - ]] || echo "$apparmor" >"$dir/proc/sys/kernel/apparmor_restrict_unprivileged_userns"
  printf 'Name:\tbash\nSeccomp:\t%s\nCapEff:\t%s\n' "$seccomp" "$cap_eff" >"$dir/proc/self/status"
}

# diagnosed UID REFUSAL EXPECTED: the script's diagnosis for user "tester" of
# UID on the fixture is one line that holds EXPECTED, with status 0 only when
# it finds nothing missing.
diagnosed() {
  local uid=$1 refusal=$2 expected=$3 out status
  out=$(STUB_UNSHARE_REFUSES=$refusal PATH=$stubs:$PATH \
    "$script" --diagnose "$work/machine" tester "$uid" 2>&1)
  status=$?
  [[ $out == *"$expected"* && $(wc -l <<<"$out") == 1 ]] || { echo "  got: $out"; return 1; }
  if [[ $expected == *"gives what the run needs"* ]]; then ((status == 0)); else ((status != 0)); fi
}

ranges="tester:100000:65536 other:165536:65536"
by_uid="1000:100000:65536"
docker_caps=00000000a80425fb all_caps=000001ffffffffff
perm="unshare failed: Operation not permitted"
while IFS='|' read -r description uid subids clone max apparmor seccomp cap_eff refusal expected; do
  machine "$work/machine" "$subids" "$clone" "$max" "$apparmor" "$seccomp" "$cap_eff"
  expect "machine: $description" diagnosed "$uid" "$refusal" "$expected"
done <<ROWS
a user whose namespaces work|1000|$ranges|1|15000|0|0|0||gives what the run needs
no ranges for the user: a free one after the others|1000|other:165536:65536 third:100000:65536|1|15000|-|0|0||usermod --add-subuids 231072-296607 --add-subgids 231072-296607 tester
a range of count 0 is none|1000|tester:100000:0|-|15000|-|0|0||usermod --add-subuids 100000-165535
ranges by uid, Debian's switch off|1000|$by_uid|0|15000|-|0|0|$perm|sysctl -w kernel.unprivileged_userns_clone=1
no user namespaces allowed at all|1000|$ranges|1|0|-|0|0|No space left on device|sysctl -w user.max_user_namespaces=15000
Ubuntu's AppArmor restriction|1000|$ranges|-|15000|1|0|0|$perm|sysctl -w kernel.apparmor_restrict_unprivileged_userns=0
a container's seccomp filter, for a user|1000|$ranges|-|15000|0|2|0|$perm|seccomp filter here, as a container has, refuses the user namespace that mmdebstrap needs ("unshare: $perm")
a container's seccomp filter, for a user without ranges: the container is what to mend|1000||-|15000|0|2|0|$perm|seccomp filter here, as a container has, refuses the user namespace
refused for no cause it can read|1000|$ranges|-|15000|-|0|0|$perm|refuses the user namespace that mmdebstrap needs ("unshare: $perm")
root in a container without CAP_SYS_ADMIN|0||-|15000|-|2|$docker_caps|$perm|root here lacks CAP_SYS_ADMIN
root with its capabilities under a seccomp filter|0||-|15000|-|2|$all_caps|$perm|seccomp filter here, as a container has, refuses the mount and PID namespaces
root whose namespaces work needs no ranges|0||0|0|-|0|$all_caps||gives what the run needs
ROWS

# ---- A checkout with the run's outside tools stubbed ---------------------------

# The script and the Makefile in a git checkout of their own. The machine's
# check (unshare) and mmdebstrap each wait, once, when $STUB_HOLD names them
# and the test has armed the hold, until the test lets them go or has ended,
# so that a `make clean` meets the run there; otherwise unshare runs the
# command it is given, without namespaces. The install step only notes that it
# ran. The keyring is one of public keys, made here, as is a secret one.
set -e
tree=$work/checkout
mkdir -p "$tree/scripts"
cp "$script" "$source_dir/scripts/test-debian13-in-root.sh" "$tree/scripts/"
cp "$source_dir/Makefile" "$tree/"
printf '#!/bin/sh\necho "$@" >>%q/installed\n' "$work" >"$tree/scripts/install-deps.sh"
chmod +x "$tree/scripts/install-deps.sh"
git -C "$tree" init -q
git -C "$tree" add .
git -C "$tree" -c user.name=fixture -c user.email=fixture@example.invalid commit -q -m fixture
keys_home=$work/gnupg
mkdir -m 0700 "$keys_home"
gpg_fixture() { gpg --batch --no-tty --quiet --homedir "$keys_home" --pinentry-mode loopback --passphrase '' "$@"; }
gpg_fixture --quick-gen-key 'Fixture <fixture@example.invalid>' ed25519 sign never 2>/dev/null
gpg_fixture --export >"$work/keyring.gpg"
gpg_fixture --export-secret-keys >"$work/secret.gpg"
gpg_fixture --armor --export-secret-subkeys >"$work/secret-subkeys.asc"
gpgconf --homedir "$keys_home" --kill all
cat "$work/keyring.gpg" "$work/secret.gpg" >"$work/public-and-secret.gpg"
echo "not a keyring" >"$work/no-keyring.gpg"
race_stubs=$work/race-stubs
mkdir -p "$race_stubs"
for tool in unshare mmdebstrap; do
  cat >"$race_stubs/$tool" <<STUB
#!/bin/sh
if [ "\$STUB_HOLD" = $tool ] && rm "$work/hold-armed" 2>/dev/null; then
  # Perl, as mmdebstrap: on Ctrl-C it removes its root, which takes a while,
  # and then ends with a status of its own, not by the signal. It waits for
  # the test's word (the file go), and ends when the test has gone, however
  # it went, so that no run is left holding the lock and its directory.
  exec perl -e '\$SIG{INT} = sub { sleep 1; print "stub $tool ended on Ctrl-C\\n"; exit 25 };
    open(my \$held, ">", "$work/held") or die; close \$held;
    until (unlink "$work/go") {
      kill(0, \$ENV{STUB_TEST_PID}) or die "stub $tool: the test has gone\\n";
      select(undef, undef, undef, 0.1);
    }
    print "stub mmdebstrap ran in \$ENV{TMPDIR}\\n" if "$tool" eq "mmdebstrap";'
fi
if [ $tool = unshare ]; then
  while [ \$# -gt 0 ]; do
    case \$1 in
      --) shift; break ;;
      --propagation) shift 2 ;;
      -*) shift ;;
      *) break ;;
    esac
  done
  exec "\$@"
fi
echo "stub mmdebstrap ran in \$TMPDIR"
[ -n "\$STUB_SAYS" ] && printf '%b\n' "\$STUB_SAYS" && exit 25
exit 0
STUB
  chmod +x "$race_stubs/$tool"
done
set +e
stubbed_settings=(PATH="$race_stubs:$PATH" DEBIAN13_KEYRING="$work/keyring.gpg" STUB_TEST_PID=$$
  DEBIAN13_MIRROR=http://mirror.example/debian
  DEBIAN13_SECURITY_MIRROR=http://security.example/debian-security)

# ---- make clean and a run --------------------------------------------------------

# held_state: what a clean must leave while a run is held: the checkout's
# build/ and dist/, and the run's own directory, one path a line.
held_state() {
  find "$tree/build" "$tree/dist" 2>/dev/null | sort
  [[ ! -f $tree/build/debian13.run ]] || find "$(cat "$tree/build/debian13.run")" | sort
}

# start_held_run POINT [TREE]: `make test-debian13` in TREE (the checkout),
# in a process group of its own (run_pid), as from a terminal: Ctrl-C not
# ignored, as it is for a background command. Returns once the run waits at
# POINT; let_run_go lets it go on. A run still held when the test ends is
# ended with it: by the test's exit, or by the stub when the test was killed.
run_pid=
start_held_run() {
  rm -f "$work/held" "$work/go"
  touch "$work/hold-armed"
  (
    trap - INT QUIT
    exec env STUB_HOLD="$1" "${stubbed_settings[@]}" \
      setsid make -C "${2:-$tree}" test-debian13 >"$work/run.log" 2>&1
  ) &
  run_pid=$!
  local tenths=0
  until [[ -e $work/held ]]; do
    if ((tenths++ == 300)) || ! kill -0 "$run_pid" 2>/dev/null; then
      echo "  the run never reached $1:"; cat "$work/run.log"
      kill -- -"$run_pid" 2>/dev/null
      return 1
    fi
    sleep 0.1
  done
}
let_run_go() { touch "$work/go"; }
end_held_run() {
  if [[ -n $run_pid ]] && kill -INT -- -"$run_pid" 2>/dev/null; then wait_for_run; fi
  gpgconf --homedir "$keys_home" --kill all 2>/dev/null
  rm -rf "$work"
}
trap end_held_run EXIT
# wait_for_run: the run's status; a run still going after 60 s is killed.
# (Polled: a watchdog in the background would hold the test's output open.)
wait_for_run() {
  local tenths=0
  while kill -0 "$run_pid" 2>/dev/null && ((tenths < 600)); do
    sleep 0.1
    tenths=$((tenths + 1))
  done
  ((tenths < 600)) || kill -KILL -- -"$run_pid" 2>/dev/null
  wait "$run_pid"
}

# clean_meets_run POINT: a run held at POINT, and a `make clean` then, which
# must refuse, naming the run, and change nothing; the run, let go, must pass;
# a clean after it must leave no build/, no dist/ and no run's directory.
clean_meets_run() {
  local point=$1 before after clean_status run_status=1 run_dir ok=0
  rm -rf "$tree/build" "$tree/dist"
  mkdir "$tree/dist" && touch "$tree/dist/FenolaDrawetiSetup.exe"
  start_held_run "$point" || return 1
  before=$(held_state)
  make -C "$tree" clean >"$work/clean.log" 2>&1
  clean_status=$?
  after=$(held_state)
  run_dir=$(cat "$tree/build/debian13.run" 2>/dev/null)
  let_run_go
  wait_for_run && run_status=0
  if ((clean_status == 0)) || ! grep -q 'run is going on' "$work/clean.log"; then
    echo "  the clean under the run did not refuse:"; cat "$work/clean.log"; ok=1
  fi
  # The run goes on meanwhile (its log may just be appearing): only what
  # went away counts. (Files, not <(...): a plain chroot may have no /dev/fd.)
  echo "$before" >"$work/before" && echo "$after" >"$work/after"
  if [[ -n $(comm -23 "$work/before" "$work/after") ]]; then
    echo "  the clean removed what the run holds:"; comm -23 "$work/before" "$work/after"; ok=1
  fi
  if ((run_status != 0)) || ! grep -q 'stub mmdebstrap ran in /var/tmp/test-debian13\.' "$work/run.log"; then
    echo "  the run failed:"; cat "$work/run.log"; ok=1
  fi
  make -C "$tree" clean >"$work/clean.log" 2>&1 ||
    { echo "  the clean after the run failed:"; cat "$work/clean.log"; ok=1; }
  [[ ! -e $tree/build && ! -e $tree/dist && (-z $run_dir || ! -e $run_dir) ]] ||
    { echo "  the clean after the run left something"; ok=1; }
  return $ok
}
expect "make clean during the machine's check, before build/ exists, removes nothing and refuses" \
  clean_meets_run unshare
expect "make clean while mmdebstrap builds removes nothing the run holds and refuses" \
  clean_meets_run mmdebstrap

# Ctrl-C while mmdebstrap works: the run waits until mmdebstrap has ended,
# says that it was interrupted, and leaves no directory of its own.
interrupted_run() {
  local run_dir
  rm -rf "$tree/build"
  start_held_run mmdebstrap || return 1
  run_dir=$(cat "$tree/build/debian13.run")
  kill -INT -- -"$run_pid"
  wait_for_run
  if ! grep -q 'FAILED: interrupted' "$work/run.log" ||
    ! grep -q 'stub mmdebstrap ended on Ctrl-C' "$tree/build/debian13.log" ||
    [[ -e $run_dir || -e $tree/build/debian13.run ]]; then
    cat "$work/run.log"
    return 1
  fi
}
expect "Ctrl-C while mmdebstrap works: reported as such, after mmdebstrap has ended" interrupted_run

# fails_naming SAYS EXPECTED: a run whose mmdebstrap prints SAYS and fails
# ends with a line that holds EXPECTED, names its log, and leaves no directory.
fails_naming() {
  local out status run_dir
  out=$(STUB_SAYS=$1 env "${stubbed_settings[@]}" make -C "$tree" test-debian13 2>&1)
  status=$?
  run_dir=$(sed -n 's/.*building Debian 13 with mmdebstrap in \([^ ,]*\),.*/\1/p' <<<"$out")
  if ((status == 0)) || ! grep -qF "$2" <<<"$out" ||
    ! grep -qF "its log: $tree/build/debian13.log" <<<"$out" ||
    [[ -z $run_dir || -e $run_dir || -e $tree/build/debian13.run ]]; then
    echo "  got: $out"
    return 1
  fi
}
while IFS='|' read -r description says expected; do
  expect "a failed run: $description" fails_naming "$says" "$expected"
done <<ROWS
the test inside failed|+ CI=true make test\\nmake: *** [Makefile:33: test] Error 8|\`CI=true make test\` failed in the Debian 13 root
an archive signed with another key|E: The repository 'http://mirror.example/debian trixie InRelease' is not signed.|could not be verified against $work/keyring.gpg
an archive out of reach|E: Failed to fetch http://mirror.example/debian/dists/trixie/InRelease  Could not connect|the package archive could not be reached
anything else|E: mmdebstrap failed to run|mmdebstrap could not build the Debian 13 root
ROWS

# stops_before_installing EXPECTED SETTING=VALUE...: a run with those settings
# (over the stubbed ones) stops with a line that holds EXPECTED, before the
# install step and before it makes anything.
stops_before_installing() {
  local expected=$1 out status
  shift
  rm -rf "$tree/build" "$work/installed"
  out=$(env "${stubbed_settings[@]}" "$@" make -C "$tree" test-debian13 2>&1)
  status=$?
  if ((status == 0)) || ! grep -qF -- "$expected" <<<"$out" || ! grep -q "FAILED: " <<<"$out" ||
    [[ -e $work/installed || -e $tree/build ]]; then
    echo "  got: $out"
    [[ ! -e $work/installed ]] || echo "  and the install step ran"
    return 1
  fi
}
while IFS='|' read -r description expected settings; do
  # shellcheck disable=SC2086  # the settings column holds one or more words
  expect "stops before installing anything: $description" \
    stops_before_installing "$expected" $settings
done <<ROWS
a machine that refuses the namespaces, as a container|that mmdebstrap needs ("unshare: refused")|STUB_UNSHARE_REFUSES=refused PATH=$stubs:$race_stubs:$PATH
a keyring named by a relative path|DEBIAN13_KEYRING is 'keyring.gpg', which is not an absolute path|DEBIAN13_KEYRING=keyring.gpg
a keyring that is no file|is no file that you can read|DEBIAN13_KEYRING=$work/no-such-keyring.gpg
a mirror that is no single address|is no single http(s) address|DEBIAN13_MIRROR=http://mirror.example/debian]
ROWS

# refused_keyring FILE EXPECTED: a run given FILE as DEBIAN13_KEYRING stops
# with a line that holds EXPECTED and prints nothing of the file, before it
# copies it anywhere: mmdebstrap never runs and no run's directory is made.
refused_keyring() {
  local file=$1 expected=$2 out status
  rm -rf "$tree/build"
  out=$(env "${stubbed_settings[@]}" DEBIAN13_KEYRING="$file" make -C "$tree" test-debian13 2>&1)
  status=$?
  if ((status == 0)) || ! grep -qF -- "$expected" <<<"$out" || grep -q 'stub mmdebstrap ran' <<<"$out" ||
    grep -qaF -e 'PRIVATE KEY' -e 'not a keyring' <<<"$out" || [[ -e $tree/build/debian13.run ]]; then
    echo "  got: $out"
    return 1
  fi
}
while IFS='|' read -r description file expected; do
  expect "a keyring of anything but public keys is refused: $description" \
    refused_keyring "$work/$file" "$expected"
done <<ROWS
a secret key, exported|secret.gpg|holds a secret key, which the run would copy where every user can read it
secret subkeys, armored|secret-subkeys.asc|holds a secret key
public keys with a secret key after them|public-and-secret.gpg|holds a secret key
a file that holds no keys|no-keyring.gpg|is nothing that gpg reads as OpenPGP keys
ROWS

# ---- What a clean removes ----------------------------------------------------------

# What a run killed with SIGKILL leaves: its directory under /var/tmp, named
# in build/debian13.run. `make clean` removes it when this checkout's run
# made it, and nothing else, whatever the record names; what it refuses stays.
#
# recorded KIND: a directory of KIND, named in the tree's record; prints its
# path.
#   ours         what a run of this checkout leaves
#   other-copy   the same, from a copy of this checkout (another inode)
#   unmarked     a run's name, but no mark of a checkout
#   outside      a directory outside /var/tmp/test-debian13.*
#   linked       a run's name that is a symbolic link to what would be ours
#   other-user   ours, but another user's (root only)
recorded() {
  local dir mark
  mark=$(stat -c %d:%i "$tree")
  case $1 in
    outside) dir=$work/precious; mkdir -p "$dir" && touch "$dir/file" ;;
    linked)
      dir=/var/tmp/test-debian13.${RANDOM}link$$
      mkdir -p "$work/precious/private" && echo "$mark" >"$work/precious/private/checkout" &&
        ln -s "$work/precious" "$dir" ;;
    *)
      dir=$(mktemp -d /var/tmp/test-debian13.XXXXXXXX) || return 1
      mkdir -m 0700 "$dir/private"
      [[ $1 == unmarked ]] || {
        [[ $1 == other-copy ]] && mark=$(stat -c %d:%i "$work")
        echo "$mark" >"$dir/private/checkout"
      }
      [[ $1 != other-user ]] || chown -R nobody: "$dir" ;;
  esac
  mkdir -p "$dir/mmdebstrap.fixture/root" "$tree/build"
  echo "$dir" >"$tree/build/debian13.run"
  echo "$dir"
}
# clean_of KIND OUTCOME MESSAGE: the tree's `make clean` with a record of
# KIND; "removed": it passes and removes that directory and build/;
# "refused": it fails with MESSAGE and that directory, what it holds and
# build/ stay.
clean_of() {
  local kind=$1 outcome=$2 message=$3 dir status ok=0
  rm -rf "$tree/build" "$work/precious"
  dir=$(recorded "$kind") || return 1
  make -C "$tree" clean >"$work/clean.log" 2>&1
  status=$?
  if [[ $outcome == removed ]]; then
    ((status == 0)) && [[ ! -e $dir && ! -e $tree/build ]] || ok=1
  else
    ((status != 0)) && grep -qF "$message" "$work/clean.log" &&
      [[ -e $dir/mmdebstrap.fixture && -e $tree/build ]] || ok=1
  fi
  ((ok == 0)) || { echo "  got:"; cat "$work/clean.log"; }
  rm -rf "${dir:?}" "$work/precious"
  return $ok
}
no_run="which is no directory that a run of this checkout left"
while IFS='|' read -r description kind outcome message; do
  [[ $kind != other-user ]] || ((EUID == 0)) || continue
  expect "make clean: $description" clean_of "$kind" "$outcome" "$message"
done <<ROWS
what this checkout's killed run left is removed|ours|removed|
a run of a copy of this checkout is not this checkout's|other-copy|refused|another checkout's run made it
a run's name without a checkout's mark is refused|unmarked|refused|another checkout's run made it
nothing outside /var/tmp/test-debian13.* is removed|outside|refused|$no_run
a run's name that is a link is not followed|linked|refused|$no_run
root's clean leaves another user's directory|other-user|refused|: it is nobody's
ROWS

# A live run of another checkout survives a clean of this one whose record
# names it: the record is the other checkout's word, not this one's.
other_live_run_survives() {
  local other=$work/other-checkout other_dir before ok=0
  rm -rf "$other" "$tree/build"
  git clone -q "$tree" "$other" 2>/dev/null && cp "$tree/scripts/install-deps.sh" "$other/scripts/" || return 1
  start_held_run mmdebstrap "$other" || return 1
  other_dir=$(cat "$other/build/debian13.run")
  before=$(find "$other_dir" | sort)
  mkdir -p "$tree/build" && echo "$other_dir" >"$tree/build/debian13.run"
  make -C "$tree" clean >"$work/clean.log" 2>&1 && ok=1
  [[ $(find "$other_dir" | sort) == "$before" ]] || ok=1
  let_run_go
  wait_for_run || ok=1
  ((ok == 0)) || { echo "  got:"; cat "$work/clean.log" "$work/run.log"; }
  rm -rf "$other" "$tree/build"
  return $ok
}
expect "make clean leaves another checkout's live run, which its record names" other_live_run_survives

# A build/ that is a link, to where a file of the run's name lies: neither a
# run nor a clean follows it, and that file stays.
linked_build_refused() {
  local target=$work/elsewhere ok=0
  rm -rf "$tree/build" "$target"
  mkdir -p "$target" && echo precious >"$target/debian13.run" && ln -s "$target" "$tree/build"
  for target_name in test-debian13 clean; do
    if env "${stubbed_settings[@]}" make -C "$tree" "$target_name" >"$work/linked.log" 2>&1 ||
      ! grep -q "build is a symbolic link" "$work/linked.log"; then
      echo "  make $target_name:"; cat "$work/linked.log"; ok=1
    fi
  done
  [[ $(cat "$target/debian13.run") == precious && $(ls "$target") == debian13.run ]] || ok=1
  rm -f "$tree/build"
  return $ok
}
expect "a build/ that is a symbolic link is refused by a run and a clean, and nothing is written or removed there" \
  linked_build_refused

# The lock, .test-debian13.lock, replaced by what no run locks: a clean
# refuses it at once, naming it, and neither waits on it nor acts on where a
# link points; what it points to stays as it was.
lock_replaced() {
  local kind=$1 out status ok=0
  rm -rf "$tree/build" "$tree/.test-debian13.lock" "$work/elsewhere"
  mkdir -p "$tree/build" "$work/elsewhere" && touch "$work/elsewhere/lock"
  case $kind in
    fifo) mkfifo "$tree/.test-debian13.lock" ;;
    link) ln -s "$work/elsewhere/lock" "$tree/.test-debian13.lock" ;;
    folder) mkdir "$tree/.test-debian13.lock" ;;
  esac
  out=$(timeout 30 make -C "$tree" clean 2>&1)
  status=$?
  if ((status == 0 || status == 124)) || ! grep -q ".test-debian13.lock is no plain file of the checkout owner's" <<<"$out" ||
    [[ ! -e $tree/build || -s $work/elsewhere/lock ]]; then
    echo "  got (status $status): $out"; ok=1
  fi
  rm -rf "$tree/build" "$tree/.test-debian13.lock" "$work/elsewhere"
  return $ok
}
for kind in fifo link folder; do
  expect "a lock that is a $kind is refused by a clean, at once, and nothing is removed" lock_replaced "$kind"
done

# The checkout's name swapped for a symbolic link to another checkout while
# a clean or a run is under way, as its owner can: at the moment the script
# first asks about the checkout (stat), when it takes the lock (perl), or
# when root starts its step as the owner (setsid). A stub of that tool, first
# on PATH, swaps the name once (the checkout moved aside, a link in its
# place), then runs the real tool. All must still act on the checkout that
# was started in, and nothing in the other one may change.
set -e
swap_stubs=$work/swap-stubs
mkdir -p "$swap_stubs"
for tool in stat perl setsid; do
  cat >"$swap_stubs/$tool" <<STUB
#!/bin/sh
if [ "\$STUB_SWAP" = $tool ] && rm "$work/swap-armed" 2>/dev/null; then
  mv -T "$tree" "$tree.moved" && ln -s "$work/victim" "$tree"
fi
exec "\$(PATH=\${PATH#*:} command -v $tool)" "\$@"
STUB
  chmod +x "$swap_stubs/$tool"
done
set +e
# swapped_under TOOL TARGET: `make TARGET` (clean or test-debian13) in the
# checkout, its name swapped when the script runs TOOL.
swapped_under() {
  local tool=$1 target=$2 out status ok=0 victim=$work/victim
  rm -rf "$victim" "$tree/build" "$tree/dist"
  mkdir -p "$victim/build" "$victim/dist" "$tree/build" "$tree/dist"
  touch "$victim/build/precious" "$victim/dist/precious" "$tree/build/ours" "$tree/dist/ours"
  touch "$work/swap-armed"
  out=$(env "${stubbed_settings[@]}" STUB_SWAP="$tool" PATH="$swap_stubs:$race_stubs:$PATH" \
    make -C "$tree" "$target" 2>&1)
  status=$?
  if [[ -L $tree && -d $tree.moved ]]; then
    rm "$tree" && mv -T "$tree.moved" "$tree"
  else
    echo "  the name was never swapped"; ok=1
  fi
  [[ $(cd "$victim" && find . | sort | tr '\n' ' ') == ". ./build ./build/precious ./dist ./dist/precious " ]] ||
    { echo "  the other checkout changed:"; find "$victim"; ok=1; }
  if [[ $target == clean ]]; then
    { ((status == 0)) && [[ ! -e $tree/build && ! -e $tree/dist ]]; } ||
      { echo "  the clean did not empty the checkout it started in"; ok=1; }
  else
    { ((status == 0)) && [[ -s $tree/build/debian13.log && -e $tree/build/ours ]]; } ||
      { echo "  the run did not pass in the checkout it started in"; ok=1; }
  fi
  ((ok == 0)) || echo "  got: $out"
  rm -rf "$victim" "$tree/build" "$tree/dist"
  return $ok
}
while IFS='|' read -r description tool target; do
  expect "a checkout swapped for a link $description acts on the checkout it started in alone" \
    swapped_under "$tool" "$target"
done <<ROWS
as make clean first looks at it|stat|clean
as make clean takes the lock|perl|clean
as a run first looks at it|stat|test-debian13
as a run takes the lock|perl|test-debian13
ROWS

# ---- Other users ----------------------------------------------------------------------

if ((EUID == 0)); then
  # Root in a checkout of another user: refused before any git runs there,
  # as git itself would refuse; a hook that the checkout's git
  # configuration names (fsmonitor, run by `git status`) never runs as root.
  root_refuses_other_checkout() {
    local out status ok=0
    rm -rf "$tree/build" "$work/hook-ran" "$work/installed"
    printf '#!/bin/sh\ntouch %q/hook-ran\n' "$work" >"$work/fsmonitor-hook" && chmod 0755 "$work/fsmonitor-hook"
    git -C "$tree" config core.fsmonitor "$work/fsmonitor-hook"
    chown -R nobody: "$tree"
    out=$(env "${stubbed_settings[@]}" make -C "$tree" test-debian13 2>&1)
    status=$?
    chown -R 0:0 "$tree"
    git -C "$tree" config --unset core.fsmonitor
    if ((status == 0)) || ! grep -q "this checkout is nobody's, and root runs nothing of another user's checkout" <<<"$out" ||
      [[ -e $work/hook-ran || -e $tree/build || -e $work/installed ]]; then
      echo "  got: $out"
      [[ ! -e $work/hook-ran ]] || echo "  and the checkout's fsmonitor hook ran as root"
      ok=1
    fi
    return $ok
  }
  expect "root in another user's checkout is refused, and runs none of its git configuration" \
    root_refuses_other_checkout

  # While a run is held in mmdebstrap, every file and folder it has made, in
  # the checkout and under /var/tmp, is closed to another uid, but for the
  # keyring (public keys, which apt's unprivileged users read). The checkout
  # is open to all here, so that only the run's own modes keep them out.
  unreadable_to_others() {
    local run_dir paths readable
    rm -rf "$tree/build"
    start_held_run mmdebstrap || return 1
    run_dir=$(cat "$tree/build/debian13.run")
    mapfile -t paths < <(find "$run_dir" "$tree/build/debian13.log" "$tree/build/debian13.run" ! -name keyring.gpg)
    readable=$(readable_by_nobody "${paths[@]}")
    let_run_go
    wait_for_run
    [[ -z $readable ]] || { echo "  readable by nobody:"; echo "$readable"; return 1; }
  }
  # The lock is the owner's alone: another user can neither open it nor so
  # hold it, as they could hold a lock on the checkout's folder, and a run
  # closes a lock file whose mode was opened to others.
  lock_is_owners() {
    local ok=0
    rm -f "$tree/.test-debian13.lock"
    make -C "$tree" clean >"$work/clean.log" 2>&1 || { cat "$work/clean.log"; ok=1; }
    [[ $(stat -c %a:%U "$tree/.test-debian13.lock" 2>&1) == "600:$(id -un)" ]] ||
      { echo "  the lock: $(stat -c %a:%U "$tree/.test-debian13.lock" 2>&1)"; ok=1; }
    ! as_nobody flock -n "$tree/.test-debian13.lock" true 2>/dev/null ||
      { echo "  nobody could take the lock"; ok=1; }
    as_nobody flock -n "$tree" true 2>/dev/null ||
      { echo "  nobody could not take a lock on the folder either: this proves nothing"; ok=1; }
    chmod 0644 "$tree/.test-debian13.lock"
    { make -C "$tree" clean >"$work/clean.log" 2>&1 && [[ $(stat -c %a "$tree/.test-debian13.lock") == 600 ]]; } ||
      { echo "  a lock opened to others stays open: $(stat -c %a "$tree/.test-debian13.lock")"; ok=1; }
    return $ok
  }

  # Root's clean of another user's checkout: what that user's killed run
  # left is removed as that user alone, and then build/. The removal (rm, a
  # stub first on PATH that notes how it was started) runs with the owner's
  # uid and the primary group that the passwd database gives them (not the
  # checkout's group, here root's), no other group, in a session of its own
  # without a terminal, with stdin from /dev/null, output into a pipe and no
  # descriptor of root's beyond those.
  set -e
  owner_stubs=$work/owner-stubs
  mkdir -p "$owner_stubs" "$work/as-owner"
  chmod 0777 "$work/as-owner"
  echo "root's own" >"$work/root-input"
  cat >"$owner_stubs/rm" <<STUB
#!/usr/bin/perl
\$ENV{PATH} =~ s/^[^:]*://;  # the real rm, and id
exec "rm", @ARGV unless grep { m{^/var/tmp/} } @ARGV;  # the run's directory, not build/ after
opendir(my \$fds, "/proc/self/fd") or die; my @fds = grep { /^\\d+\$/ } readdir \$fds; closedir \$fds;
my @extra = sort grep { \$_ > 2 && defined readlink("/proc/self/fd/\$_") } @fds;
open(my \$stat, "<", "/proc/self/stat") or die; my (\$after) = <\$stat> =~ /\\) (.*)/;
my (undef, undef, undef, \$session, \$tty) = split / /, \$after;
open(my \$facts, ">>", "$work/as-owner/facts") or die;
printf \$facts "ids=%s session=%s tty=%s in=%s out=%s extra=%s\\n", join(":", map { chomp(my \$v = qx(id \$_)); \$v } "-u", "-g", "-G"),
  \$session, \$tty, readlink("/proc/self/fd/0"), readlink("/proc/self/fd/1") =~ s/:.*//r, join(",", @extra);
close \$facts;
exec "rm", @ARGV;
STUB
  chmod 0755 "$owner_stubs/rm"
  set +e
  root_cleans_as_owner() {
    local dir ok=0 facts expected
    rm -rf "$tree/build" "$work/as-owner/facts"
    dir=$(recorded ours) || return 1
    chown -R nobody: "$dir" && chown -R nobody:root "$tree"
    # Root's own stdin here is a file of root's, which the owner's step must not get.
    { PATH=$owner_stubs:$PATH make -C "$tree" clean <"$work/root-input" >"$work/clean.log" 2>&1 &&
      [[ ! -e $dir && ! -e $tree/build ]]; } ||
      { echo "  got:"; cat "$work/clean.log"; ok=1; }
    facts=$(cat "$work/as-owner/facts" 2>/dev/null)
    local nobody_group
    nobody_group=$(getent passwd nobody | cut -d: -f4)
    expected="ids=$(id -u nobody):$nobody_group:$nobody_group session=[0-9]+ tty=0 in=/dev/null out=pipe extra="
    if [[ ! $facts =~ ^$expected$ || ${facts#*session=} == "$(ps -o sid= -p $$ | tr -d ' ')"* ]]; then
      echo "  the removal ran as: ${facts:-(never)}"; echo "  wanted: $expected, in a session other than $(ps -o sid= -p $$)"; ok=1
    fi
    chown -R 0:0 "$tree"
    rm -rf "$dir"
    return $ok
  }
  # What the owner could not remove, root's clean does not remove either: a
  # folder of root's in the user's killed run stays, and the clean says so.
  root_removes_no_more_than_owner() {
    local dir ok=0
    rm -rf "$tree/build"
    dir=$(recorded ours) || return 1
    chown -R nobody: "$dir" && chown -R nobody: "$tree"
    mkdir "$dir/roots" && touch "$dir/roots/file"
    if make -C "$tree" clean >"$work/clean.log" 2>&1 || ! grep -q "could not remove $dir" "$work/clean.log" ||
      [[ ! -e $dir/roots/file ]]; then
      echo "  got:"; cat "$work/clean.log"; ok=1
    fi
    chown -R 0:0 "$tree"
    rm -rf "$dir"
    return $ok
  }
  # The user swaps their checkout's name for a link to one of root's just
  # as root's clean starts its step as them: root's removal of build/ and
  # dist/ stays in the user's checkout.
  swapped_under_root() {
    local status
    chown -R nobody: "$tree"
    swapped_under setsid clean
    status=$?
    chown -R 0:0 "$tree"
    return $status
  }

  chmod 0755 "$work"
  if as_nobody test -x "$tree"; then
    expect "nothing that a run makes can be read by another uid" unreadable_to_others
    expect "the lock is the owner's alone: no other user can take it" lock_is_owners
    expect "root's clean of another user's checkout removes that user's killed run, as that user alone" \
      root_cleans_as_owner
    expect "root's clean removes nothing of a user's killed run that the user could not" \
      root_removes_no_more_than_owner
    expect "a checkout swapped for a link to root's as root's clean acts as its owner leaves root's alone" \
      swapped_under_root
  else
    echo "skipped: nobody cannot reach $tree, so that what a run makes there is closed to it anyway (a TMPDIR inside a private home?)"
  fi
  chmod 0700 "$work"
fi

expect_summary
