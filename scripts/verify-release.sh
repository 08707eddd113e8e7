#!/usr/bin/env bash
# `make verify-release FILE=PATH [RECORD=PATH]`: whether a release file,
# signed or not, is the build of this checkout's HEAD.
#
#   verify-release.sh FILE [RECORD]
#
# It takes the signature off, if there is one (osslsigncode remove-signature
# gives back the unsigned build byte for byte), builds the Windows program of
# HEAD afresh from `git archive HEAD` in folders of its own, and compares the
# bytes. Uncommitted changes do not count, and nothing in the checkout is
# written: not dist/, not build/, not git's index.
#
# The release's record (FILE.buildinfo beside it, or RECORD) says which
# commit, Debian release and toolchain made it. What differs from HEAD and
# from the machine that rebuilds it is said, one line each. When it names
# another Debian release than this machine's, whose MinGW-w64 makes other
# bytes, the rebuild runs in a fresh container of that release (debian:13,
# say) on the caller's engine: CONTAINER_ENGINE when set, else docker, else
# podman, with the engine's own settings, and CONTAINER_NETWORK when set.
# Without a record, the check still runs here, and says that there is none.
#
# A signed file is verified too (osslsigncode verify; SIGN_CA_FILE gives the
# trust anchors, else the system's): its signer is named, and a signature
# that does not verify fails the check.
#
# Status: 0 when the file is HEAD's build (and its signature, if any,
# verifies); 1 when it is not, or its signature does not verify; 2 when it
# could not be checked: bad input, no engine for another release, a build
# that failed. Ctrl-C removes the container, by its name.
set -uo pipefail
# The whole script is one block, which bash reads before it runs any of it:
# the checkout may change while a container builds, this file with it.
{
top=$(realpath "$(dirname "$0")/..")
# shellcheck source=SCRIPTDIR/toolchain.sh
source "$top/scripts/toolchain.sh"
# shellcheck source=SCRIPTDIR/container-engine.sh
source "$top/scripts/container-engine.sh"

say() { echo "verify-release: $*"; }
cannot_check() { say "$*" >&2; exit 2; }
objdump=x86_64-w64-mingw32-objdump

# build_exe SOURCE BUILD: the Windows program alone, as `make build` builds
# it (the tests off, the project's toolchain file), as BUILD/FenolaDrawetiSetup.exe.
# It also runs in the container, which gets it as text.
build_exe() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$1/cmake/mingw-w64-x86_64.cmake" &&
    cmake --build "$2" --target FenolaDrawetiSetup
}

# ---- However it ends ----------------------------------------------------------------

work="" engine=() name="" client_pid=""
finish() {
  local status=$?
  trap '' INT TERM HUP  # a second Ctrl-C does not cut the removal short
  if [[ -n $client_pid ]]; then
    # Stopped while the container runs: it goes at once, by its name, and
    # its client with it.
    timeout 30 "${engine[@]}" rm -f "$name" >/dev/null 2>&1
    kill "$client_pid" 2>/dev/null
    wait "$client_pid" 2>/dev/null
    say "stopped: the container $name removed" >&2
  fi
  [[ -z $work ]] || rm -rf -- "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---- What it was given ----------------------------------------------------------------

file=${1:-}
[[ -n $file ]] || cannot_check "no FILE: name the release file, as in make verify-release FILE=dist/release/FenolaDrawetiSetup.exe"
[[ -e $file ]] || cannot_check "$file is not there"
[[ -f $file && -r $file ]] || cannot_check "$file is no file that can be read"
$objdump -f "$file" 2>/dev/null | grep -q 'file format pei-' ||
  cannot_check "$file is not a Windows program (no PE file)"

record=${2:-$file.buildinfo}
if [[ -z ${2:-} && ! -e $record ]]; then
  record=""
else
  [[ -f $record && -r $record ]] || cannot_check "the record $record cannot be read"
  grep -qx 'Format: 1' "$record" ||
    cannot_check "$record is no release record that this check reads (it has no line 'Format: 1')"
fi
# record_field NAME: the record's field NAME; a field of several lines gives
# its continuation lines, one a line, without their leading space.
record_field() {
  awk -v name="$1" '
    /^[^ ]/ { in_field = 0 }
    in_field { sub(/^ /, ""); print; next }
    index($0, name ":") == 1 {
      in_field = 1
      value = substr($0, length(name) + 2)
      sub(/^[ \t]+/, "", value)
      if (value != "") print value
    }' "$record"
}

# git itself refuses a checkout that is not the caller's.
head=$(git -C "$top" rev-parse --verify 'HEAD^{commit}' 2>&1) ||
  cannot_check "git cannot read HEAD in $top, whose build this checks: $(grep -m1 . <<<"$head")"

# ---- Where HEAD is built ------------------------------------------------------------

here=$(debian_release)
built_on=$here
[[ -z $record ]] || built_on=$(record_field Debian-Release)
image=""
if [[ $built_on != "$here" ]]; then
  version=${built_on%% *}
  [[ $version =~ ^[0-9]+$ ]] ||
    cannot_check "the record names the Debian release '$built_on', which is no release by number"
  image=debian:$version
  needs="$file was built on Debian $built_on; this machine is Debian $here: rebuild it on Debian $version, or"
  pick_engine || cannot_check "$needs install docker or podman to rebuild it here in a container of $image ($engine_refusal)"
  network_option || cannot_check "$engine_refusal"
  if ! said=$(timeout 20 "${engine[@]}" version 2>&1 >/dev/null); then
    cannot_check "$needs make $engine_name reach its daemon to rebuild it here in a container of $image" \
      "($engine_name: $(grep -m1 . <<<"$said"))"
  fi
fi

work=$(mktemp -d) && [[ $work == /?* && -d $work ]] || { work=""; cannot_check "could not make a folder to build in"; }

# ---- The record, against HEAD and the file ------------------------------------------

failed=0
if [[ -z $record ]]; then
  say "no record beside it ($file.buildinfo): nothing tells which commit or toolchain made it; HEAD is built on this machine"
else
  recorded_commit=$(record_field Commit)
  [[ $recorded_commit == "$head" ]] ||
    say "the record names the commit $recorded_commit; HEAD, which this checks, is $head"
  [[ $(record_field Work-Tree) != changed ]] ||
    say "the record says that the work tree had uncommitted changes: the release may be no commit's build"
  [[ $(record_field Release-SHA256) == "$(sha256_of "$file")" ]] ||
    say "the file's sha256 is not the record's Release-SHA256: the record is of another file"
fi

# ---- The signature ------------------------------------------------------------------

unsigned=$work/unsigned.exe
# The PE header's certificate table (its "Security Directory") holds the
# signature: a size of 0 means none.
signature_size=$($objdump -p "$file" | awk '/Security Directory/ { print $4 }')
signed=0
[[ -z $signature_size || $((16#$signature_size)) == 0 ]] || signed=1
if ((!signed)); then
  cp -- "$file" "$unsigned"
  say "it is unsigned"
  [[ -z $record || $(record_field Signer) == none ]] || say "the record names a signer, but the file has no signature"
else
  trust=() anchors="the system's"
  [[ -z ${SIGN_CA_FILE:-} ]] || trust=(-CAfile "$SIGN_CA_FILE") anchors=$SIGN_CA_FILE
  osslsigncode verify "${trust[@]}" -in "$file" >"$work/verify.log" 2>&1
  verified=$?
  signer=$(signer_of "$work/verify.log")
  stamped="with no time stamp"
  grep -q 'Timestamp Server Signature' "$work/verify.log" && stamped="time-stamped"
  # Without trust anchors to read, osslsigncode names no signer.
  signed_by=${signer:-a signer that osslsigncode did not name}
  if ((verified == 0)); then
    say "it is signed by $signed_by, $stamped; the signature verifies"
  else
    grep -iE 'error|mismatch|-CAfile' "$work/verify.log" | head -n 5 | sed 's/^[[:space:]]*/  /'
    say "it is signed by $signed_by, $stamped; the signature does NOT verify" \
      "(trust anchors: $anchors)"
    failed=1
  fi
  [[ -z $record || -z $signer || $(record_field Signer) == "$signer" ]] ||
    say "the record names the signer '$(record_field Signer)'; the file's is '$signer'"
  osslsigncode remove-signature -in "$file" -out "$unsigned" >"$work/remove.log" 2>&1 || {
    sed 's/^/  /' "$work/remove.log" >&2
    cannot_check "osslsigncode could not take the signature off $file"
  }
fi

# ---- HEAD's build -------------------------------------------------------------------

git -C "$top" archive --format=tar HEAD >"$work/head.tar" || cannot_check "git could not pack HEAD's files"
if [[ -z $image ]]; then
  builder="this machine" built_where="on this machine"
  say "building HEAD ($head) here, from its committed files"
  mkdir "$work/source"
  tar -x -C "$work/source" -f "$work/head.tar" &&
    build_exe "$work/source" "$work/build" >"$work/build.log" 2>&1 ||
    { tail -n 20 "$work/build.log" | sed 's/^/  /' >&2; cannot_check "could not build HEAD (see above)"; }
  cp "$work/build/FenolaDrawetiSetup.exe" "$work/built.exe"
  built_release=$here
  built_toolchain=$(toolchain_versions)
else
  builder="the container of $image" built_where="in the container of $image"
  name=fenola-verify-release-$(date +%Y%m%d-%H%M%S)-$$-$((SRANDOM % 100000))
  say "building HEAD ($head) in a fresh container of $image ($engine_name), named $name:" \
    "it installs what the build needs there first"
  # The container's bash is its PID 1, which ignores SIGINT and SIGTERM
  # unless it traps them, and runs a trap only between commands or in
  # `wait`: so the work runs in the background while it waits. Its stdout
  # carries the tar of the build alone; everything else goes to stderr. It
  # installs what `make build` installs, the packages of the release's own
  # build, from the project's one list of them.
  # shellcheck disable=SC2016  # the container's shell expands these
  inside="$(declare -f build_exe)"'
    trap "exit 130" INT; trap "exit 143" TERM HUP
    exec 3>&1 1>&2
    mkdir /fenola /fenola-out && tar -x --no-same-owner -C /fenola || exit
    (cd /fenola && scripts/install-deps.sh build && build_exe /fenola /fenola-build &&
      . scripts/toolchain.sh && debian_release >/fenola-out/debian-release &&
      toolchain_versions >/fenola-out/toolchain &&
      cp /fenola-build/FenolaDrawetiSetup.exe /fenola-out/ && tar -c -C /fenola-out . >&3) &
    wait $!'
  "${engine[@]}" run --rm -i --name "$name" "${network_option[@]}" --user 0 -- "$image" bash -c "$inside" \
    <"$work/head.tar" >"$work/built.tar" &
  client_pid=$!
  wait "$client_pid"
  status=$?
  client_pid=""
  ((status == 0)) || cannot_check "the build in the container of $image failed, with status $status (see above)"
  mkdir "$work/built"
  tar -x -C "$work/built" -f "$work/built.tar" 2>/dev/null && [[ -f $work/built/FenolaDrawetiSetup.exe ]] ||
    cannot_check "the container of $image gave back no build"
  mv "$work/built/FenolaDrawetiSetup.exe" "$work/built.exe"
  built_release=$(cat "$work/built/debian-release" 2>/dev/null)
  built_toolchain=$(cat "$work/built/toolchain" 2>/dev/null)
fi

# ---- The toolchain, against the record's ---------------------------------------------

if [[ -n $record ]]; then
  [[ $built_release == "$built_on" ]] ||
    say "the record names Debian $built_on; $builder is Debian $built_release"
  recorded_toolchain=$(record_field Toolchain)
  while read -r package version; do
    recorded=$(awk -v package="$package" '$1 == package { sub(/^[^ ]+ /, ""); print; exit }' <<<"$recorded_toolchain")
    [[ $recorded == "$version" ]] ||
      say "$package: ${recorded:-none} in the record, $version $built_where"
  done <<<"$built_toolchain"
fi

# ---- The bytes ----------------------------------------------------------------------

size_of() { stat -c %s "$1"; }
if differs=$(LC_ALL=C cmp -- "$unsigned" "$work/built.exe" 2>&1); then
  what="its bytes"
  ((signed)) && what="its bytes without the signature"
  if ((failed)); then
    say "FAILED: $what are the build of $head (HEAD), but its signature does not verify"
    exit 1
  fi
  say "passed: $file is the build of $head (HEAD), $what the same as HEAD's build $built_where"
  exit 0
fi
# cmp counts bytes from 1: "differ: byte N" (or "char N"), or, when one file
# is the start of the other, "EOF on X after byte N".
if [[ $differs =~ EOF\ on\ .*\ after\ byte\ ([0-9]+) ]]; then
  offset=${BASH_REMATCH[1]}
elif [[ $differs =~ differ:\ (byte|char)\ ([0-9]+) ]]; then
  offset=$((BASH_REMATCH[2] - 1))
else
  cannot_check "cmp could not compare the files: $differs"
fi
say "FAILED: $file is not the build of $head (HEAD): the first byte that differs is at offset $offset" \
  "($(printf '0x%x' "$offset")); the file without its signature is $(size_of "$unsigned") bytes," \
  "HEAD's build $built_where $(size_of "$work/built.exe")"
exit 1
}
