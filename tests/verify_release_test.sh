#!/usr/bin/env bash
# scripts/verify-release.sh (`make verify-release`) on releases that
# scripts/release.sh made, unsigned and signed through the tests' SoftHSM2
# token (tests/test-token.sh), in a git checkout of the project's files of
# the test's own, whose work tree has an uncommitted change that would change
# the bytes. It passes both, and fails a build whose code was changed and
# then released through the same token (its signature good, its source not),
# a signature with a changed byte, and one that SIGN_CA_FILE does not trust.
# It says what a record names that is not HEAD or this machine; rebuilds in
# a container of the record's Debian release, against a stub `docker` that
# builds here or answers with another file; names the release it needs when
# there is no engine; removes its container on Ctrl-C; refuses bad input in
# one line; and leaves the checkout, its build/ and dist/ and .git, as they
# were.
set -uo pipefail
source_dir=$1
# shellcheck source=SCRIPTDIR/expect.sh
source "$source_dir/tests/expect.sh"
# shellcheck source=SCRIPTDIR/test-token.sh
source "$source_dir/tests/test-token.sh"
make_work_dir

# ---- The checkout, its releases --------------------------------------------------------

# A step of the set-up that fails stops the test, naming itself.
set -eE
trap 'echo "FAILED: setting up, at line $LINENO: $BASH_COMMAND"' ERR
# The project's files, committed in a repository of the test's own (the
# tree may be none: a container's copy has no .git), at a path with a space.
checkout="$work/the checkout"
mkdir -p "$checkout" "$work/home" "$work/tmp"
(cd "$source_dir" && tar --exclude=./build --exclude=./dist --exclude=./.git -cf - .) | tar -xf - -C "$checkout"
fixture_git() {
  HOME=$work/home GIT_CONFIG_NOSYSTEM=1 git -C "$checkout" -c user.name=Test -c user.email=test@mirror.example "$@"
}
fixture_git init -q
fixture_git add -A
fixture_git commit -qm fixture
head=$(fixture_git rev-parse HEAD)

# HEAD's build as `make` built it from the same files, where it puts it;
# then the releases of it. Not built here the way the check builds, so that
# a check whose build drifted from make's would fail.
mkdir -p "$checkout/dist"
built=$checkout/dist/FenolaDrawetiSetup.exe
cp "$source_dir/dist/FenolaDrawetiSetup.exe" "$built"

make_test_token "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/other-key.pem" -out "$work/other.pem" -days 2 \
  -subj "/CN=Someone Else" 2>/dev/null

# release TREE NAME [VAR=VALUE...]: scripts/release.sh in TREE with these
# settings alone, its release and record copied to $work/NAME/. The
# settings go into its environment by `export`, a builtin, so that the PIN
# is on no command line.
release() {
  local tree=$1 name=$2
  shift 2
  (
    unset SIGN_PKCS12 SIGN_PASSWORD SIGN_TIMESTAMP_URL SIGN_CA_FILE \
      SIGN_PKCS11_MODULE SIGN_PKCS11_KEY SIGN_CERTS SIGN_PIN
    # shellcheck disable=SC2163  # the words are VAR=VALUE settings, which export takes as they are
    (($# == 0)) || export "$@"
    cd "$tree" && exec scripts/release.sh
  ) >/dev/null
  mkdir "$work/$name"
  cp "$tree"/dist/release/FenolaDrawetiSetup.exe{,.buildinfo} "$work/$name/"
}
release "$checkout" unsigned
release "$checkout" signed "${token_signing[@]}"

# A byte of the code changed, then released through the same token, from a
# copy of the release alone: a good signature over another program. The
# same byte changed, unsigned: what a stub engine answers. Signing also sets
# the header's checksum (at 88 bytes into the PE header), which then
# differs, and comes first.
objdump=x86_64-w64-mingw32-objdump
text_offset=$($objdump -h "$built" | awk '$2 == ".text" { print $6 }')
patched_at=$((16#$text_offset + 256))
checksum_at=$(($(od -An -tu4 -j 60 -N4 "$built") + 88))
cp "$built" "$work/patched-unsigned.exe"
printf '\x90' | dd of="$work/patched-unsigned.exe" bs=1 seek="$patched_at" conv=notrunc 2>/dev/null
cmp -s "$built" "$work/patched-unsigned.exe" &&
  { echo "FAILED: setting up: the byte at $patched_at was already 0x90"; exit 1; }
patched_tree=$work/patched-tree
mkdir -p "$patched_tree/scripts" "$patched_tree/dist"
cp "$checkout/scripts/release.sh" "$checkout/scripts/toolchain.sh" "$patched_tree/scripts/"
cp "$work/patched-unsigned.exe" "$patched_tree/dist/FenolaDrawetiSetup.exe"
release "$patched_tree" patched "${token_signing[@]}"

# A byte changed inside the signature's own value: the signature ends the
# file, its last 256 bytes before at most 7 of padding.
mkdir "$work/tampered"
cp "$work/signed/FenolaDrawetiSetup.exe" "$work/tampered/"
read -r table_offset table_size < <($objdump -p "$work/signed/FenolaDrawetiSetup.exe" |
  awk '/Security Directory/ { print $3, $4 }')
tampered_at=$((16#$table_offset + 16#$table_size - 64))
byte=$(od -An -tu1 -j "$tampered_at" -N1 "$work/tampered/FenolaDrawetiSetup.exe")
printf "\\x$(printf '%02x' $(((byte + 1) % 256)))" |
  dd of="$work/tampered/FenolaDrawetiSetup.exe" bs=1 seek="$tampered_at" conv=notrunc 2>/dev/null

# The uncommitted change: another caption, as long as HEAD's.
sed -i 's/Dirgama Lestra/Dirgama Lestri/' "$checkout/installer_main.cpp"
! fixture_git diff --quiet || { echo "FAILED: setting up: the uncommitted change was not made"; exit 1; }
trap - ERR
set +eE

checkout_state() {  # every file and folder of the checkout, .git, build/ and dist/ included: when changed, and what it holds
  (cd "$checkout" && find . -printf '%p %TT %s\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
}
before=$(checkout_state)

# ---- Running it ------------------------------------------------------------------------

# start NAME [VAR=VALUE...] -- ARGUMENT...: the script of the checkout, as
# the caller, from another folder, in the background beside the other runs
# (each builds in folders of its own); result NAME waits for it, and gives
# its output in $said, its status in $status. check: both, at once.
mkdir "$work/runs"
declare -A runs=()
start() {
  local name=$1 settings=()
  shift
  while [[ $1 != -- ]]; do settings+=("$1"); shift; done
  shift
  (cd "$work" && exec env -u SIGN_CA_FILE -u CONTAINER_ENGINE -u CONTAINER_NETWORK TMPDIR="$work/tmp" \
    "${settings[@]}" "$checkout/scripts/verify-release.sh" "$@") >"$work/runs/$name" 2>&1 &
  runs[$name]=$!
}
result() {
  wait "${runs[$1]}"
  status=$?
  said=$(cat "$work/runs/$1")
}
check() { start now "$@" && result now; }
# says LINE...: each LINE, whole, is a line of what it said.
says() {
  local line
  for line; do
    grep -qxF -- "$line" <<<"$said" || { echo "  no line: $line"; show; return 1; }
  done
}
show() { echo "  status $status; it said:"; sed 's/^/    /' <<<"$said"; }
ended() { ((status == $1)) || { echo "  wanted status $1"; show; return 1; }; }
passed() { ended 0 && says "verify-release: passed: $1 is the build of $head (HEAD), $2 the same as HEAD's build ${3:-on this machine}"; }
size=$(stat -c %s "$built")  # this machine's build: 20,480 bytes on Debian 12, 19,968 on 13
failed_at() {  # failed_at FILE OFFSET [WHERE IT WAS BUILT]
  ended 1 && says "verify-release: FAILED: $1 is not the build of $head (HEAD): the first byte that differs is at offset $2 ($(printf '0x%x' "$2")); the file without its signature is $size bytes, HEAD's build ${3:-on this machine} $size"
}
signed_line() { echo "verify-release: it is signed by $token_signer, with no time stamp; the signature $1"; }
# only_lines PATTERN: every line it said matches PATTERN (grep -E): nothing
# else was reported.
only_lines() { ! grep -vEq -- "$1" <<<"$said" || { echo "  a line more than these: $1"; show; return 1; }; }

# A file without a record, and a record naming what is not HEAD or this
# machine.
mkdir "$work/no-record"
cp "$work/unsigned/FenolaDrawetiSetup.exe" "$work/no-record/"
# shellcheck source=SCRIPTDIR/../scripts/toolchain.sh
source "$checkout/scripts/toolchain.sh"
version_here() { toolchain_versions | awk -v package="$1" '$1 == package { print $2 }'; }
here=$(debian_release)
recorded_elsewhere=$work/elsewhere.buildinfo
sed -e 's/^Commit: .*/Commit: 0123456789abcdef0123456789abcdef01234567/' -e 's/^Work-Tree: .*/Work-Tree: changed/' \
  -e 's/^Release-SHA256: .*/Release-SHA256: '"$(printf '0%.0s' {1..64})"'/' \
  -e 's/^ cmake .*/ cmake 3.99.0-1/' -e 's/^ mingw-w64-common .*/ mingw-w64-common 99.0.0-1/' \
  "$work/signed/FenolaDrawetiSetup.exe.buildinfo" >"$recorded_elsewhere"

# The runs that build here, side by side; the first through make, as a user
# types it (not as a make within make test's), with a path that holds a space.
(cd "$checkout" && exec env -u RECORD -u MAKEFLAGS -u MFLAGS -u MAKELEVEL TMPDIR="$work/tmp" \
  make -s verify-release FILE="$work/unsigned/FenolaDrawetiSetup.exe") \
  >"$work/runs/make" 2>&1 &
runs[make]=$!
start signed SIGN_CA_FILE="$token_certs" -- "$work/signed/FenolaDrawetiSetup.exe"
start no-record -- "$work/no-record/FenolaDrawetiSetup.exe"
start patched SIGN_CA_FILE="$token_certs" -- "$work/patched/FenolaDrawetiSetup.exe"
start tampered SIGN_CA_FILE="$token_certs" -- "$work/tampered/FenolaDrawetiSetup.exe"
start untrusted SIGN_CA_FILE="$work/other.pem" -- "$work/signed/FenolaDrawetiSetup.exe"
start elsewhere SIGN_CA_FILE="$token_certs" -- "$work/signed/FenolaDrawetiSetup.exe" "$recorded_elsewhere"

# ---- Releases of HEAD, and files that are not ------------------------------------------

while IFS='|' read -r description run release what line; do
  file=$work/$release/FenolaDrawetiSetup.exe
  result "$run"
  passes_saying_only_that() {
    passed "$file" "$what" && says "$line" &&
      only_lines '^scripts/verify-release.sh|^verify-release: (it is (un)?signed|building HEAD|passed)'
  }
  expect "$description" passes_saying_only_that
done <<EOF
make verify-release: the unsigned release of HEAD passes, naming the commit, and says nothing more|make|unsigned|its bytes|verify-release: it is unsigned
the signed release of HEAD passes, naming its signer, its signature verified against SIGN_CA_FILE|signed|signed|its bytes without the signature|$(signed_line verifies)
EOF

file=$work/no-record/FenolaDrawetiSetup.exe
result no-record
passes_saying_there_is_no_record() {
  passed "$file" "its bytes" && says "verify-release: no record beside it ($file.buildinfo): nothing tells which commit or toolchain made it; HEAD is built on this machine"
}
expect "without a record it still checks, here, and says that there is none" passes_saying_there_is_no_record

file=$work/patched/FenolaDrawetiSetup.exe
result patched
signed_over_other_code() { failed_at "$file" "$checksum_at" && says "$(signed_line verifies)"; }
expect "a byte of the code changed, then released through the test's token: its signature verifies, and it fails, naming the first offset that differs (the checksum's)" \
  signed_over_other_code

while IFS='|' read -r description run release anchors; do
  file=$work/$release/FenolaDrawetiSetup.exe
  result "$run"
  fails_for_its_signature() {
    ended 1 && says "$(signed_line "does NOT verify (trust anchors: $anchors)")" \
      "verify-release: FAILED: its bytes without the signature are the build of $head (HEAD), but its signature does not verify"
  }
  expect "$description" fails_for_its_signature
done <<EOF
a byte of the signature changed: HEAD's code, but the signature does not verify, and it fails|tampered|tampered|$token_certs
a signer that SIGN_CA_FILE does not trust: the signature does not verify, and it fails|untrusted|signed|$work/other.pem
EOF

# ---- What the record names -------------------------------------------------------------

file=$work/signed/FenolaDrawetiSetup.exe
result elsewhere
says_what_differs() {
  passed "$file" "its bytes without the signature" &&
    says "verify-release: the record names the commit 0123456789abcdef0123456789abcdef01234567; HEAD, which this checks, is $head" \
      "verify-release: the record says that the work tree had uncommitted changes: the release may be no commit's build" \
      "verify-release: the file's sha256 is not the record's Release-SHA256: the record is of another file" \
      "verify-release: cmake: 3.99.0-1 in the record, $(version_here cmake) on this machine" \
      "verify-release: mingw-w64-common: 99.0.0-1 in the record, $(version_here mingw-w64-common) on this machine" &&
    [[ $(grep -c ' in the record, ' <<<"$said") == 2 ]] || { show; return 1; }
}
expect "RECORD naming another commit, a changed work tree, other toolchain versions, another file's sum: each said, bytes still HEAD's" \
  says_what_differs

# ---- Another Debian release: a container -------------------------------------------------

# The record of a release built on the other Debian release than this one's.
case $here in
  "12 (bookworm)") other_release="13 (trixie)" image=debian:13 ;;
  *) other_release="12 (bookworm)" image=debian:12 ;;
esac
mkdir "$work/there"
cp "$work/unsigned/FenolaDrawetiSetup.exe" "$work/there/"
sed "s/^Debian-Release: .*/Debian-Release: $other_release/" "$work/unsigned/FenolaDrawetiSetup.exe.buildinfo" \
  >"$work/there/FenolaDrawetiSetup.exe.buildinfo"

# The stand-in engine: it notes its calls, and on `run` keeps the archive it
# reads and answers as the container would: a tar of the build, its Debian
# release (STUB_RELEASE) and toolchain. The build is its own, from that
# archive, on this machine; with STUB_ANSWER=planted, STUB_FILE instead;
# with STUB_ANSWER=hang, nothing: it ignores the stop signals and runs until
# its container is removed. STUB_DAEMON=down: its daemon cannot be reached.
stubs=$work/stubs state=$work/state
mkdir -p "$stubs" "$state"
cat >"$stubs/docker" <<'EOF'
#!/bin/bash
state=STATE
{ printf '%s' "${0##*/}"; printf ' %q' "$@"; echo; } >>"$state/calls"
case $1 in
  version)
    [[ ${STUB_DAEMON:-} != down ]] && exit 0
    echo "Cannot connect to the Docker daemon at unix:///stub/docker.sock. Is the docker daemon running?" >&2
    exit 1 ;;
  rm) rm -f "$state/container-${*: -1}" ;;
  run)
    [[ ${STUB_ANSWER:-} == hang ]] && trap '' INT TERM HUP
    for ((i = 2; i <= $#; i++)); do [[ ${!i} == --name ]] && { i=$((i + 1)); name=${!i}; }; done
    touch "$state/container-$name"
    rm -rf "$state/in" "$state/out" && mkdir "$state/in" "$state/out"
    cat >"$state/in.tar"
    tar -x -C "$state/in" -f "$state/in.tar"
    case ${STUB_ANSWER:-build} in
      hang) while [[ -e $state/container-$name ]]; do sleep 0.1; done; exit 137 ;;
      planted) cp "$STUB_FILE" "$state/out/FenolaDrawetiSetup.exe" ;;
      build)
        # The build that the check hands the container, in what it runs.
        eval "$(sed -n '/^build_exe ()/,/^}/p' <<<"${*: -1}")"
        build_exe "$state/in" "$state/build" >"$state/build.log" 2>&1 || exit 1
        cp "$state/build/FenolaDrawetiSetup.exe" "$state/out/" ;;
    esac
    echo "$STUB_RELEASE" >"$state/out/debian-release"
    (source "$state/in/scripts/toolchain.sh" && toolchain_versions) >"$state/out/toolchain"
    rm -f "$state/container-$name"
    tar -c -C "$state/out" . ;;
esac
EOF
sed -i "s|^state=STATE|state=$state|" "$stubs/docker"
chmod +x "$stubs/docker"
engine_run() { grep '^docker run ' "$state/calls"; }
left_no_container() { ! compgen -G "$state/container-*" >/dev/null; }

file=$work/there/FenolaDrawetiSetup.exe
: >"$state/calls"
check PATH="$stubs:$PATH" STUB_RELEASE="$other_release" CONTAINER_NETWORK=host -- "$file"
rebuilt_in_a_container() {
  passed "$file" "its bytes" "in the container of $image" &&
    only_lines '^verify-release: (it is unsigned|building HEAD|passed)' &&
    engine_run | grep -Eq -- "^docker run --rm -i --name fenola-verify-release-[^ ]+ --network=host --user 0 -- $image bash -c " &&
    ! engine_run | grep -Eq -- ' --(privileged|security-opt|cap-add|device|volume|mount)| -v ' &&
    left_no_container || { engine_run; return 1; }
}
expect "built on Debian $other_release: rebuilt in a container of $image (--rm, -i, a name, --user 0, CONTAINER_NETWORK, the image after --), and passes" \
  rebuilt_in_a_container
heads_files_went_in() {
  [[ $(tar -xOf "$state/in.tar" installer_main.cpp) == "$(fixture_git show HEAD:installer_main.cpp)" ]] &&
    ! tar -tf "$state/in.tar" | grep -Eq '^(\./)?(\.git|build|dist)/'
}
expect "... getting HEAD's files on its stdin, not the work tree's change, nor .git, build/ or dist/" \
  heads_files_went_in

: >"$state/calls"
check PATH="$stubs:$PATH" STUB_RELEASE="$other_release" STUB_ANSWER=planted STUB_FILE="$work/patched-unsigned.exe" -- "$file"
fails_for_the_containers_build() {
  failed_at "$file" "$patched_at" "in the container of $image" &&
    engine_run | grep -q -- " --user 0 -- $image " && ! engine_run | grep -q -- '--network'
}
expect "the container's build another file: fails, naming the offset; no CONTAINER_NETWORK, no --network" \
  fails_for_the_containers_build

# Without an engine: a PATH of what it needs up to its choice of one.
tools=$work/tools
mkdir "$tools"
for tool in bash realpath dirname awk grep git sed timeout $objdump; do ln -s "$(command -v "$tool")" "$tools/$tool"; done
needs="verify-release: $file was built on Debian $other_release; this machine is Debian $here: rebuild it on Debian ${other_release%% *}, or"
while IFS='|' read -r description path settings wanted; do
  # shellcheck disable=SC2086  # the settings column holds zero or more words
  check PATH="$path" $settings -- "$file"
  names_the_release_it_needs() {
    ended 2 && [[ $(wc -l <<<"$said") == 1 && $said == "$needs"* && $said == *"$wanted"* ]] ||
      { echo "  wanted: $needs ... $wanted"; show; return 1; }
  }
  expect "$description" names_the_release_it_needs
done <<EOF
no docker, no podman: one line naming the release it needs, and the engines|$tools|STUB_RELEASE=x|install docker or podman to rebuild it here in a container of $image
an engine whose daemon cannot be reached: one line naming the release it needs, and why|$stubs:$tools|STUB_DAEMON=down|make docker reach its daemon to rebuild it here in a container of $image (docker: Cannot connect to the Docker daemon
EOF

# Ctrl-C while the container runs: the script in a process group of its own,
# as in a terminal, with an engine that passes no signal on.
: >"$state/calls"
set -m
(cd "$work" && exec env TMPDIR="$work/tmp" PATH="$stubs:$PATH" STUB_ANSWER=hang \
  "$checkout/scripts/verify-release.sh" "$file") >"$work/interrupted.log" 2>&1 &
pid=$!
set +m
for _ in $(seq 100); do compgen -G "$state/container-*" >/dev/null && break; sleep 0.1; done
kill -INT -- "-$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL -- "-$pid" 2>/dev/null
wait "$pid"
status=$? said=$(cat "$work/interrupted.log")
removed_by_name() {
  local name
  name=$(engine_run | grep -o 'fenola-verify-release-[^ ]*')
  ended 130 && left_no_container && grep -qx "docker rm -f $name" "$state/calls" ||
    { cat "$state/calls"; return 1; }
}
expect "Ctrl-C while the container runs: status 130, the container removed by its name" removed_by_name

# ---- Bad input: one line, no build --------------------------------------------------------

echo "not a program" >"$work/text.exe"
cp "$(type -P true)" "$work/elf.exe"
printf 'Commit: %s\n' "$head" >"$work/no-format.buildinfo"
file=$work/signed/FenolaDrawetiSetup.exe
while IFS='|' read -r description wanted arguments; do
  eval "arguments=($arguments)"
  check -- "${arguments[@]}"
  refused_in_one_line() {
    ended 2 && [[ $said == "verify-release: $wanted" ]] || { echo "  wanted: verify-release: $wanted"; show; return 1; }
  }
  expect "$description" refused_in_one_line
done <<EOF
no FILE|no FILE: name the release file, as in make verify-release FILE=dist/release/FenolaDrawetiSetup.exe|""
a FILE that is not there|$work/nowhere.exe is not there|"$work/nowhere.exe"
a folder for FILE|$work is no file that can be read|"$work"
a text file|$work/text.exe is not a Windows program (no PE file)|"$work/text.exe"
a program, but not for Windows|$work/elf.exe is not a Windows program (no PE file)|"$work/elf.exe"
a RECORD that is not there|the record $work/nowhere.buildinfo cannot be read|"$file" "$work/nowhere.buildinfo"
a RECORD that is no record|$work/no-format.buildinfo is no release record that this check reads (it has no line 'Format: 1')|"$file" "$work/no-format.buildinfo"
EOF

# ---- What it leaves ---------------------------------------------------------------------

expect "the checkout is as it was: every file, its build/ and dist/ and .git included" \
  test "$(checkout_state)" = "$before"
expect "no run left anything in TMPDIR" test -z "$(ls -A "$work/tmp")"

expect_summary
