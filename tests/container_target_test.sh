#!/usr/bin/env bash
# scripts/test-container.sh (`make test-container`) against stub engines: what
# it copies into the container, and what the raw command of
# docs/root-and-containers.md copies; that the checkout is only read; the
# engine it picks; that it refuses each bad set-up in one line before it
# copies anything; its status; and that it leaves no container when it is
# interrupted, terminated or hung up, or its terminal closes, even with an
# engine that passes no signal on. The stubs `docker` and
# `podman` record their calls, keep the containers that "exist" in a file,
# and on `run` keep what they read from stdin. PATH holds the stubs and the
# few tools the script needs, never a real engine.
set -uo pipefail
source_dir=$1
page=$source_dir/docs/root-and-containers.md
# shellcheck source=SCRIPTDIR/expect.sh
source "$source_dir/tests/expect.sh"
make_work_dir

# ---- The stubs, the tools and the checkout -----------------------------------------

set -e
tools=$work/tools stubs=$work/stubs state=$work/state
mkdir -p "$tools" "$stubs" "$state" "$work/home"
for tool in bash cat date dirname git grep mkdir mktemp mv rm sleep stat tail tar tee timeout tr wc; do
  ln -s "$(command -v "$tool")" "$tools/$tool"
done
# The stub's behaviour comes from STUB_DAEMON (down), STUB_IMAGE (missing),
# STUB_PULL (works) and STUB_RUN (an exit status, or `hang`: it ignores
# INT, TERM and HUP, as a client that passes none on to a PID 1 that ignores
# them, and runs until its container is removed, which it notes in
# ended-by-removal).
cat >"$stubs/docker" <<'EOF'
#!/bin/bash
state=STATE
{ printf '%s' "${0##*/}"; printf ' %q' "$@"; echo; } >>"$state/calls"
forget() { grep -vxF -- "$1" "$state/containers" >"$state/containers.new"; mv "$state/containers.new" "$state/containers"; }
case $1 in
  version)
    echo "Client: stub"
    [[ ${STUB_DAEMON:-} != down ]] && { echo "Server: stub"; exit 0; }
    echo "Cannot connect to the Docker daemon at unix:///stub/docker.sock. Is the docker daemon running?" >&2
    exit 1 ;;
  image) [[ ${STUB_IMAGE:-} != missing ]] && exit 0; echo "Error: No such image: $3" >&2; exit 1 ;;
  pull) [[ ${STUB_PULL:-} == works ]] && exit 0; echo "Error response from daemon: pull access denied for $2" >&2; exit 1 ;;
  container) grep -qxF -- "$3" "$state/containers" ;;
  rm) forget "${*: -1}" ;;
  run)
    # A hanging client ignores the signals from before its container
    # exists, so that one sent as soon as it exists finds it ignoring them.
    [[ ${STUB_RUN:-0} == hang ]] && trap '' INT TERM HUP
    name=unnamed removes=0
    for ((i = 2; i <= $#; i++)); do
      [[ ${!i} == --rm ]] && removes=1
      [[ ${!i} == --name ]] && { i=$((i + 1)); name=${!i}; }
    done
    echo "$name" >>"$state/containers"
    echo $$ >"$state/client-pid"
    printf '%s' "${*: -1}" >"$state/inside"
    cat >"$state/in.tar"
    echo "stub: make test ran"
    if [[ ${STUB_RUN:-0} == hang ]]; then
      while grep -qxF -- "$name" "$state/containers"; do sleep 0.1; done
      echo "$name" >>"$state/ended-by-removal"
      exit 137
    fi
    ((removes)) && forget "$name"
    exit "${STUB_RUN:-0}" ;;
esac
EOF
sed -i "s|^state=STATE|state=$state|" "$stubs/docker"
chmod +x "$stubs/docker"
ln -s docker "$stubs/podman"
mkdir "$work/podman-only" "$work/empty"
ln -s "$stubs/docker" "$work/podman-only/podman"

# The checkout: one file of each kind that must go in or stay out.
checkout=$work/checkout
mkdir -p "$checkout/scripts" "$checkout/build"
cp "$source_dir/scripts/test-container.sh" "$checkout/scripts/"
fixture_git() { env -i PATH="$tools" HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 git -C "$checkout" "$@"; }
echo 'build/' >"$checkout/.gitignore"
echo committed >"$checkout/changed.txt"
echo kept >"$checkout/kept with space.txt"
echo doomed >"$checkout/deleted.txt"
fixture_git init -q
fixture_git add -A
fixture_git -c user.name=Test -c user.email=test@mirror.example commit -qm fixture
echo "changed, not committed" >"$checkout/changed.txt"
echo "added, not committed" >"$checkout/added.txt"
fixture_git add added.txt
rm "$checkout/deleted.txt"
echo "not tracked" >"$checkout/untracked.txt"
echo "an old build" >"$checkout/build/old.txt"
# Unchanged, but touched since git last looked: a `git status` that may take
# its optional lock would rewrite the index.
touch -d @1000000000 "$checkout/kept with space.txt"
set +e

# run_target [-C CHECKOUT] [PATH_FOLDER...] [-- VAR=VALUE...]: the script in
# CHECKOUT (default the fixture), with the stubs (or the folders given) and
# the tools on PATH; its output in $work/said, its status in $status.
run_target() {
  local dir=$checkout path=
  [[ ${1:-} == -C ]] && { dir=$2; shift 2; }
  while (($#)) && [[ $1 != -- ]]; do path+=$1:; shift; done
  (($#)) && shift
  [[ -n $path ]] || path=$stubs:
  : >"$state/calls" && : >"$state/containers" && rm -f "$state/in.tar" "$state/inside"
  (cd "$dir" && env -i PATH="$path$tools" HOME="$work/home" TMPDIR="$work/tmp" "$@" scripts/test-container.sh) \
    >"$work/said" 2>&1
  status=$?
}
mkdir "$work/tmp"
# left_nothing_in_tmp: the script removed the folder it packs in.
left_nothing_in_tmp() { [[ -z $(ls -A "$work/tmp") ]]; }

# ---- What goes in -------------------------------------------------------------------

# The raw command of the page's "In a container": the first indented block of
# that section that starts with `git ls-files`, as CI's container check runs
# it.
page_command=$(awk '
  /^## / { in_section = ($0 == "## In a container") }
  in_section && /^    git ls-files/ { block = 1 }
  block && /^    / { sub(/^    /, ""); print; next }
  block { exit }' "$page")
run_page_command() {
  : >"$state/calls" && : >"$state/containers" && rm -f "$state/in.tar" "$state/inside"
  (cd "$checkout" && env -i PATH="$stubs:$tools" HOME="$work/home" bash -c "$page_command") >"$work/said" 2>&1
  status=$?
}

checkout_state() {  # every file of the checkout, .git included, but the log
  (cd "$checkout" && find . -path ./build/test-container.log -prune -o -type f -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum)
}
before=$(checkout_state)
in_tar() { tar -tf "$state/in.tar" 2>/dev/null | grep -qxF -- "$1"; }
in_tar_as() { [[ $(tar -xOf "$state/in.tar" "$1" 2>/dev/null) == "$2" ]]; }
for copier in run_target run_page_command; do
  "$copier"
  what="$copier:"
  expect "$what it runs, and passes (status $status)" test "$status" -eq 0
  expect "$what a tracked file goes in as it stands in the work tree, its change uncommitted" \
    in_tar_as changed.txt "changed, not committed"
  expect "$what a file added to git but not committed goes in" in_tar_as added.txt "added, not committed"
  expect "$what a tracked file whose name holds a space goes in" in_tar_as "kept with space.txt" kept
  expect "$what an untracked file stays out" eval '! in_tar untracked.txt'
  expect "$what build/ stays out" eval '! tar -tf "$state/in.tar" | grep -q "^build"'
  expect "$what .git stays out" eval '! tar -tf "$state/in.tar" | grep -q "^\.git/"'
  expect "$what a tracked file deleted from the work tree is left out" eval '! in_tar deleted.txt'
  [[ $copier == run_target ]] && target_inside=$(cat "$state/inside")
done
expect "the checkout is only read: every file as it was, .git included, but the log" \
  test "$(checkout_state)" = "$before"
tar -tvf "$state/in.tar" 2>/dev/null | grep -q '^-rwx.* scripts/test-container.sh$'
expect "a script goes in executable" test $? -eq 0
# The page's command is what the target runs, but for the name: each line of
# what runs in the container the same, indentation aside.
lines_of() { sed 's/^ *//' <<<"$1"; }
expect "the page's command runs in the container what the target runs" \
  test "$(lines_of "$(cat "$state/inside")")" = "$(lines_of "$target_inside")"

run_target
run_line=$(grep '^docker run ' "$state/calls")
confined_as_the_engine_has_it() {
  [[ $run_line == "docker run --rm -i --name fenola-test-container-"* &&
    $run_line == *" --network host debian:13 bash -c "* ]] &&
    ! grep -Eq -- ' --(privileged|security-opt|cap-add|device|volume|mount)| -v ' <<<"$run_line"
}
expect "the container: --rm, a name of its own, the host's network, nothing else loosened" \
  confined_as_the_engine_has_it
logs_the_run() {
  grep -qx "stub: make test ran" "$checkout/build/test-container.log" &&
    grep -q "^test-container: make test as root in a fresh container of debian:13" \
      "$checkout/build/test-container.log"
}
expect "the log build/test-container.log holds the run's output and its own lines" logs_the_run
expect "a run leaves nothing in TMPDIR" left_nothing_in_tmp

# ---- Its status ---------------------------------------------------------------------

for wanted in 0 2; do
  run_target -- STUB_RUN="$wanted"
  expect "a container whose make test ends with status $wanted: status $wanted" test "$status" -eq "$wanted"
done
run_target -- STUB_IMAGE=missing STUB_PULL=works
pulls_then_runs() { grep -q '^docker pull debian:13$' "$state/calls" && grep -q '^docker run ' "$state/calls"; }
expect "an image that is not here is pulled, then run" pulls_then_runs

# ---- Which engine -------------------------------------------------------------------

engine_used() {  # engine_used ENGINE: every call went to ENGINE, and it ran
  ! grep -qv "^$1 " "$state/calls" && grep -q "^$1 run " "$state/calls"
}
while IFS='|' read -r description folder setting engine; do
  # shellcheck disable=SC2086  # the setting column holds zero or one word
  run_target "$work/$folder" -- $setting
  expect "$description" engine_used "$engine"
done <<EOF
docker and podman: docker|stubs||docker
docker and podman, CONTAINER_ENGINE=podman: podman|stubs|CONTAINER_ENGINE=podman|podman
podman alone: podman|podman-only||podman
EOF

# ---- Bad set-ups: one line, before anything is copied --------------------------------

# refused PATTERN [run_target's arguments]: a non-zero status; one line of
# failure, which matches PATTERN (grep -E), and nothing but the script's own
# lines (a pull says that it is pulling first); no container run, and no log
# written.
refused() {
  rm -f "$checkout/build/test-container.log"
  run_target "${@:2}"
  ((status != 0)) && ! grep -qv '^test-container: ' "$work/said" &&
    [[ $(grep -c '^test-container: FAILED: ' "$work/said") == 1 ]] &&
    grep -Eq -- "^test-container: FAILED: .*$1" "$work/said" &&
    ! grep -q ' run ' "$state/calls" && [[ ! -e $checkout/build/test-container.log ]] && left_nothing_in_tmp ||
    { echo "  said (status $status):"; cat "$work/said"; return 1; }
}
expect "no engine: names both, and CONTAINER_ENGINE" \
  refused "neither docker nor podman.*CONTAINER_ENGINE" "$work/empty"
expect "CONTAINER_ENGINE names no command: says so" \
  refused "CONTAINER_ENGINE is 'nerdctl', which is no command" -- CONTAINER_ENGINE=nerdctl
expect "an unreachable daemon: says so, with the engine's first error line" \
  refused "docker cannot reach its daemon: Cannot connect to the Docker daemon at unix:///stub/docker.sock" \
  -- STUB_DAEMON=down
mmdebstrap_line() {  # mmdebstrap_line CODENAME ENGINE IMAGE, as a pattern
  printf '%s' "mmdebstrap --variant=minbase $1 - \| $2 import --change 'CMD \[\"bash\"\]' - $3\$"
}
while IFS='|' read -r engine image codename; do
  expect "$engine, $image neither here nor pullable: names it, and the line that builds it" \
    refused "the image $image is neither here nor pullable.*: $(mmdebstrap_line "$codename" "$engine" "$image")" \
    -- CONTAINER_ENGINE="$engine" IMAGE="$image" STUB_IMAGE=missing
done <<EOF
docker|debian:13|trixie
docker|debian:12|bookworm
podman|debian:12|bookworm
EOF

if ((EUID == 0)); then
  others=$work/others-checkout
  cp -a "$checkout" "$others" && chown -R nobody: "$others"
  refused_before_any_engine() {
    refused "this checkout is nobody's.*run \`make test-container\` as nobody" -C "$others" &&
      [[ ! -s $state/calls ]]
  }
  expect "root in a checkout of nobody's: refused, naming the owner, before any engine runs" \
    refused_before_any_engine
else
  echo "skipped: root in another user's checkout (run as root to check it)"
fi

# ---- Ctrl-C, SIGTERM, a closed terminal -----------------------------------------------

# stop_run SIGNAL: the script in a process group of its own, as make is in
# the terminal's, with a container that ignores the signal and an engine
# that passes none on; SIGNAL goes to the whole group once the container
# exists. The script's status in $status, and how long it took to end after
# the signal in $took.
stop_run() {
  : >"$state/calls" && : >"$state/containers" && : >"$state/ended-by-removal"
  set -m
  (cd "$checkout" && exec env -i PATH="$stubs:$tools" HOME="$work/home" TMPDIR="$work/tmp" STUB_RUN=hang \
    scripts/test-container.sh) >"$work/said" 2>&1 &
  local pid=$!
  set +m
  for _ in $(seq 100); do [[ -s $state/containers ]] && break; sleep 0.1; done
  local signalled=$SECONDS
  kill "-$1" -- "-$pid"
  # Bounded, so that a script that hangs fails the row rather than the test.
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null
  wait "$pid"
  status=$?
  took=$((SECONDS - signalled))
}
# The container must go at once, which ends its client: a client that had to
# be killed first means that the script waited it out.
while read -r signal wanted; do
  stop_run "$signal"
  ended_leaving_nothing() {
    ((status == wanted)) && [[ ! -s $state/containers && -s $state/ended-by-removal ]] && left_nothing_in_tmp ||
      { echo "  status $status, after $took s; containers left: $(cat "$state/containers")"; return 1; }
  }
  expect "SIG$signal while the container runs: status $wanted; the container removed at once, none left" \
    ended_leaving_nothing
done <<EOF
INT 130
TERM 143
HUP 129
EOF

# A closed terminal whose session leader passes no SIGHUP on and outlives
# it, as make does when it is that leader (`ssh host make test-container`, a
# terminal's -e): the kernel hangs up the leader alone, here a `sh -c` that
# traps SIGHUP and waits as make would. The script, in its process group,
# gets nothing and must see for itself that its terminal is gone. Its status
# is kept by a subshell of that `sh`.
if command -v script >/dev/null; then
  : >"$state/calls" && : >"$state/containers" && : >"$state/ended-by-removal" && rm -f "$work/hung-up"
  mkfifo "$work/keep-open"
  exec 7<>"$work/keep-open"  # the terminal's input, never at its end
  command=$(printf 'trap : HUP; cd %q && (env -i PATH=%q HOME=%q TMPDIR=%q STUB_RUN=hang scripts/test-container.sh; echo $? >%q); :' \
    "$checkout" "$stubs:$tools" "$work/home" "$work/tmp" "$work/hung-up")
  SHELL=/bin/sh script -qfec "$command" /dev/null <&7 >/dev/null 2>&1 &
  terminal_pid=$!
  for _ in $(seq 100); do [[ -s $state/containers ]] && break; sleep 0.1; done
  { kill -KILL "$terminal_pid" && wait "$terminal_pid"; } 2>/dev/null  # the terminal closes
  for _ in $(seq 300); do [[ -s $work/hung-up ]] && break; sleep 0.1; done
  hung_up_leaving_nothing() {
    [[ $(cat "$work/hung-up" 2>/dev/null) == 129 && ! -s $state/containers && -s $state/ended-by-removal ]] ||
      { echo "  status $(cat "$work/hung-up" 2>/dev/null); containers left: $(cat "$state/containers")"; return 1; }
  }
  expect "a closed terminal, no SIGHUP passed on: status 129; the container removed at once, none left" \
    hung_up_leaving_nothing
  # A script that missed it is still waiting on its client: ended, so that
  # the script ends and removes what it left.
  [[ -s $work/hung-up ]] || kill -KILL "$(cat "$state/client-pid")" 2>/dev/null
  for _ in $(seq 300); do [[ -s $work/hung-up ]] && break; sleep 0.1; done
  exec 7>&-
else
  echo "skipped: a closed terminal (no \`script\` here to make one)"
fi

expect_summary
