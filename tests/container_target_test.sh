#!/usr/bin/env bash
# scripts/test-container.sh (`make test-container`) against stub engines: what
# it copies into the container, and what the raw command of
# docs/root-and-containers.md copies; that the checkout is only read; the
# whole of what it asks the engine to run; the engine it picks; that it
# refuses each bad set-up and each image that it cannot run in one line,
# before it packs anything; its status, and "passed" only for a run that
# printed its closing line; and that it leaves no container and no volume
# when it is interrupted, terminated or hung up, its terminal closes or its
# output's reader goes, even with an engine that passes no signal on.
#
# The stubs `docker` and `podman` record their calls, keep the containers
# and volumes that "exist" in files, read their run's options as an engine
# does, run the first container's look for real against a folder that plays
# the image, and on the run keep what they read from stdin. PATH holds the
# stubs and the few tools the script needs, never a real engine.
set -uo pipefail
source_dir=$1
page=$source_dir/docs/root-and-containers.md
# shellcheck source=SCRIPTDIR/expect.sh
source "$source_dir/tests/expect.sh"
make_work_dir
# shellcheck source=SCRIPTDIR/page-block.sh
source "$source_dir/tests/page-block.sh"

# ---- The stubs, the tools and the checkout -----------------------------------------

set -e
tools=$work/tools stubs=$work/stubs state=$work/state
mkdir -p "$tools" "$stubs" "$state" "$work/home"
for tool in awk basename bash cat date dirname git grep ln mkdir mkfifo mktemp mv rm sed sleep stat tail tar tee timeout touch tr uname wc; do
  ln -s "$(command -v "$tool")" "$tools/$tool"
done
# The stub's behaviour comes from STUB_DAEMON (down), STUB_IMAGE (missing),
# STUB_PULL (works), STUB_LACKS (commands that the image lacks: sh, bash,
# apt-get), STUB_USER (the image's USER, when not root), STUB_NETWORK (what
# the engine's default network does: missing, as a Docker daemon without
# it; loopback, as Docker's on a daemon without a bridge; slirp4netns, as
# rootless Podman's without /dev/net/tun) and STUB_RUN (an exit status;
# `quiet`: 0 without the run's closing line; or `hang`: it ignores INT,
# TERM, HUP and PIPE, as a client that passes no signal on to a PID 1 that
# ignores them, prints a line every tenth of a second, and runs until its
# container is removed, which it notes in ended-by-removal). Each container
# has a volume, as an image that declares one gives it, which goes with the
# container only on --rm or `rm -v`.
cat >"$stubs/docker" <<'EOF'
#!/bin/bash
state=STATE
engine=${0##*/}
[[ $engine == podman && ${1:-} == --remote ]] && { engine+=" --remote"; shift; }
{ printf '%s' "${STUB_VIA:+$STUB_VIA }$engine"; printf ' %q' "$@"; echo; } >>"$state/calls"
forget() {  # forget NAME [volume too]
  grep -vxF -- "$1" "$state/containers" >"$state/containers.new"; mv "$state/containers.new" "$state/containers"
  [[ -z ${2:-} ]] && return
  grep -vxF -- "volume-of-$1" "$state/volumes" >"$state/volumes.new"; mv "$state/volumes.new" "$state/volumes"
}
case $1 in
  version)
    echo "Client: stub"
    [[ ${STUB_DAEMON:-} != down ]] && { echo "Server: stub"; exit 0; }
    echo "Cannot connect to the Docker daemon at unix:///stub/docker.sock. Is the docker daemon running?" >&2
    exit 1 ;;
  image) [[ ${STUB_IMAGE:-} != missing ]] && exit 0; echo "Error: No such image: ${*: -1}" >&2; exit 1 ;;
  pull) [[ ${STUB_PULL:-} == works ]] && exit 0; echo "Error response from daemon: pull access denied for ${*: -1}" >&2; exit 1 ;;
  container) grep -qxF -- "${*: -1}" "$state/containers" ;;
  rm) with_volumes=""; [[ " $* " == *" -v "* ]] && with_volumes=yes; forget "${*: -1}" "$with_volumes" ;;
  run)
    # A hanging client ignores the signals from before its container
    # exists, so that one sent as soon as it does finds it ignoring them.
    [[ ${STUB_RUN:-0} == hang ]] && trap '' INT TERM HUP PIPE
    shift
    name=unnamed removes="" user="" network=""
    while (($#)); do
      case $1 in
        --rm) removes=yes ;;
        -i) ;;
        --name) name=$2; shift ;;
        --user) user=$2; shift ;;
        --network=*) network=${1#*=} ;;
        --help) echo "Usage:  $engine run [OPTIONS] IMAGE [COMMAND] [ARG...]"; exit 0 ;;
        --) shift; break ;;
        -*) echo "unknown flag: $1" >&2; exit 125 ;;
        *) break ;;
      esac
      shift
    done
    image=$1 command=$2
    shift 2
    [[ -n $image && $image != -* ]] || { echo "$engine: invalid reference format." >&2; exit 125; }
    if [[ -z $network ]]; then
      case ${STUB_NETWORK:-} in
        missing) echo "$engine: Error response from daemon: network bridge not found." >&2; exit 125 ;;
        slirp4netns)
          printf '%s\n' 'Error: /usr/bin/slirp4netns failed: "open(\"/dev/net/tun\"): Permission denied\nchild failed(1)\n"' >&2
          exit 126 ;;
        loopback) echo "WARNING: IPv4 forwarding is disabled. Networking will not work." >&2 ;;
      esac
    fi
    if [[ " ${STUB_LACKS:-} " == *" $command "* ]]; then
      echo "$engine: Error response from daemon: failed to create shim task: OCI runtime create failed: runc create failed: unable to start container process: exec: \"$command\": executable file not found in \$PATH: unknown." >&2
      exit 127
    fi
    echo "$name" >>"$state/containers"
    echo "volume-of-$name" >>"$state/volumes"
    if [[ $command == sh ]]; then
      # The first container's look, run for real: the image's commands are
      # those of a folder, its network interfaces those of a file.
      rm -rf "$state/image" && mkdir "$state/image"
      for tool in sh bash apt-get tar; do
        [[ " ${STUB_LACKS:-} " == *" $tool "* ]] || ln -s "$(command -v bash)" "$state/image/$tool"
      done
      interfaces=$'Inter-|   Receive\n face |bytes\n    lo: 0 0'
      [[ ${STUB_NETWORK:-} == loopback && -z $network ]] || interfaces+=$'\n  eth0: 0 0'
      echo "$interfaces" >"$state/net-dev"
      PATH=$state/image /bin/sh -c "${2//\/proc\/net\/dev/$state/net-dev}"
      status=$?
      [[ -z $removes ]] || forget "$name" volume
      exit "$status"
    fi
    echo $$ >"$state/client-pid"
    printf '%s' "${*: -1}" >"$state/inside"
    cat >"$state/in.tar"
    if [[ -n ${STUB_USER:-} && $user != 0 ]]; then
      echo "mkdir: cannot create directory '/fenola': Permission denied" >&2
      [[ -z $removes ]] || forget "$name" volume
      exit 1
    fi
    echo "stub: make ran"
    if [[ ${STUB_RUN:-0} == hang ]]; then
      touch "$state/running"
      while grep -qxF -- "$name" "$state/containers"; do echo "stub: make is running"; sleep 0.1; done
      echo "$name" >>"$state/ended-by-removal"
      echo "stub: the container was removed"
      exit 137
    fi
    # What the run's last line says once make has passed: its goal, from
    # what the container was given to run.
    goal=$(sed -n 's|.*make -C /fenola \([^ ]*\) .*|\1|p' "$state/inside")
    [[ ${STUB_RUN:-0} != 0 ]] || echo "make $goal passed as root"
    [[ -z $removes ]] || forget "$name" volume
    [[ ${STUB_RUN:-0} == quiet ]] && exit 0
    exit "${STUB_RUN:-0}" ;;
esac
EOF
sed -i "s|^state=STATE|state=$state|" "$stubs/docker"
chmod +x "$stubs/docker"
ln -s docker "$stubs/podman"
# sudo runs the rest of its line, noted on each call the stub records.
printf '#!/bin/bash\nSTUB_VIA=sudo exec "$@"\n' >"$stubs/sudo"
chmod +x "$stubs/sudo"
mkdir "$work/podman-only" "$work/empty"
ln -s "$stubs/docker" "$work/podman-only/podman"

# The checkout: one file of each kind that must go in or stay out, and a
# submodule with a file of its own.
checkout=$work/checkout
mkdir -p "$checkout/scripts" "$checkout/build" "$work/library"
cp "$source_dir/scripts/test-container.sh" "$source_dir/scripts/container-engine.sh" \
  "$source_dir/scripts/processes.sh" "$checkout/scripts/"
fixture_git() { env -i PATH="$tools" HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 git "$@"; }
commit_all() { fixture_git -C "$1" -c user.name=Test -c user.email=test@mirror.example commit -qm fixture; }
echo "in a submodule" >"$work/library/part.txt"
fixture_git -C "$work/library" init -q
fixture_git -C "$work/library" add -A
commit_all "$work/library"
echo 'build/' >"$checkout/.gitignore"
echo committed >"$checkout/changed.txt"
echo kept >"$checkout/kept with space.txt"
echo doomed >"$checkout/deleted.txt"
fixture_git -C "$checkout" init -q
fixture_git -C "$checkout" -c protocol.file.allow=always submodule --quiet add "$work/library" library
fixture_git -C "$checkout" add -A
commit_all "$checkout"
echo "changed, not committed" >"$checkout/changed.txt"
echo "added, not committed" >"$checkout/added.txt"
fixture_git -C "$checkout" add added.txt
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
clear_state() {
  : >"$state/calls" && : >"$state/containers" && : >"$state/volumes" && : >"$state/ended-by-removal" &&
    rm -f "$state/in.tar" "$state/inside" "$state/running" "$state/client-pid"
}
run_target() {
  local dir=$checkout path=
  [[ ${1:-} == -C ]] && { dir=$2; shift 2; }
  while (($#)) && [[ $1 != -- ]]; do path+=$1:; shift; done
  (($#)) && shift
  [[ -n $path ]] || path=$stubs:
  clear_state
  (cd "$dir" && env -i PATH="$path$tools" HOME="$work/home" TMPDIR="$work/tmp" "$@" scripts/test-container.sh) \
    >"$work/said" 2>&1
  status=$?
}
mkdir "$work/tmp"
# left_nothing: the script removed the folder it packs in, and left no
# container and no volume.
left_nothing() {
  [[ -z $(ls -A "$work/tmp") && ! -s $state/containers && ! -s $state/volumes ]] ||
    { echo "  left in TMPDIR: $(ls -A "$work/tmp"); containers: $(cat "$state/containers");" \
      "volumes: $(cat "$state/volumes")"; return 1; }
}
said() { echo "  said (status $status):"; cat "$work/said"; return 1; }

# ---- What goes in -------------------------------------------------------------------

page_command=$(read_page_command "$page")
run_page_command() {
  clear_state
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
  expect "$what a submodule's tracked file goes in" in_tar_as library/part.txt "in a submodule"
  expect "$what an untracked file stays out" eval '! in_tar untracked.txt'
  expect "$what build/ stays out" eval '! tar -tf "$state/in.tar" | grep -q "^build"'
  expect "$what .git stays out" eval '! tar -tf "$state/in.tar" | grep -q "\(^\|/\)\.git\(/\|$\)"'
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
page_inside=$(cat "$state/inside")
expect "the page's command runs in the container what the target runs" \
  test "$(lines_of "$page_inside")" = "$(lines_of "$target_inside")"

# ---- What it asks the engine to run ---------------------------------------------------

# runs_exactly ENGINE_WORDS [--network=NAME]: the two runs' whole argument
# lists, but for what each gives its shell, with the run's own name (and
# the same with `-check` for the first); and what the run gives bash, the
# page's command's.
words() { printf '%q ' "$@"; }
runs_exactly() {
  local via=$1 network=("${@:2}") runs=() check run name="" i
  mapfile -t runs < <(grep -F "$via run " "$state/calls")
  ((${#runs[@]} == 2)) || { echo "  runs: ${runs[*]}"; return 1; }
  eval "check=(${runs[0]#"$via" })" && eval "run=(${runs[1]#"$via" })" || return 1
  for ((i = 0; i < ${#run[@]} - 1; i++)); do [[ ${run[i]} == --name ]] && name=${run[i + 1]}; done
  [[ $name =~ ^fenola-test-container-[0-9]{8}-[0-9]{6}-[0-9]+-[0-9]+$ ]] || { echo "  name: $name"; return 1; }
  local check_wanted run_wanted
  check_wanted=$(words run --rm --user 0 --name "$name-check" "${network[@]}" -- debian:13 sh -c)
  run_wanted=$(words run --rm -i --user 0 --name "$name" "${network[@]}" -- debian:13 bash -c)
  [[ $(words "${check[@]:0:${#check[@]}-1}") == "$check_wanted" ]] ||
    { echo "  the first container: $(words "${check[@]}")"; return 1; }
  [[ $(words "${run[@]:0:${#run[@]}-1}") == "$run_wanted" ]] || { echo "  the run: $(words "${run[@]}")"; return 1; }
  [[ $(lines_of "${run[-1]}") == "$(lines_of "$page_inside")" ]] || { echo "  bash -c: ${run[-1]}"; return 1; }
}
while IFS='|' read -r description via setting network; do
  run_target -- ${setting:+"$setting"}
  expect "$description" runs_exactly "$via" ${network:+"$network"}
done <<EOF
the runs: --rm, as root, a name of its own, the image after --, the engine's default network|docker||
CONTAINER_NETWORK=host: the same, on --network=host|docker|CONTAINER_NETWORK=host|--network=host
CONTAINER_ENGINE='sudo docker': every call through sudo, the same runs|sudo docker|CONTAINER_ENGINE=sudo docker|
CONTAINER_ENGINE='podman --remote': every call with its option|podman --remote|CONTAINER_ENGINE=podman --remote|
EOF

run_target
logs_the_run() {
  grep -qx "stub: make ran" "$checkout/build/test-container.log" &&
    grep -q "^test-container: make test as root in a fresh container of debian:13" \
      "$checkout/build/test-container.log"
}
expect "the log build/test-container.log holds the run's output and its own lines" logs_the_run
expect "a run leaves nothing in TMPDIR, and no container or volume" left_nothing

# ---- Its status, and "passed" -----------------------------------------------------------

passed_line() { grep -q '^test-container: passed: ' "$work/said"; }
passed_only_if_0() {  # the status is $wanted, and "passed" is said only for 0
  ((status == wanted)) || said || return 1
  if ((wanted == 0)); then passed_line || said; else ! passed_line || said; fi
}
while IFS='|' read -r description setting wanted; do
  run_target -- "$setting"
  expect "$description: status $wanted" passed_only_if_0
done <<EOF
a container whose make passes, and says so|STUB_RUN=0|0
a container whose make fails|STUB_RUN=2|2
a container that ends with 0 without the line that make passed (a client that printed its help, say)|STUB_RUN=quiet|1
an image whose USER is not root: the run is root's all the same|STUB_USER=nobody|0
EOF
run_target -- GOAL=screenshots
another_goal() {
  ((status == 0)) && grep -q 'make -C /fenola screenshots ' "$state/inside" &&
    grep -qx "make screenshots passed as root" "$checkout/build/test-container-screenshots.log" || said
}
expect "GOAL=screenshots: make screenshots in the container, logged in build/test-container-screenshots.log" \
  another_goal
run_target -- STUB_IMAGE=missing STUB_PULL=works
pulls_then_runs() { grep -q '^docker pull -- debian:13$' "$state/calls" && grep -q '^docker run ' "$state/calls"; }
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

# ---- Bad set-ups and images it cannot run: one line, before anything is packed ------

# refused PATTERN [run_target's arguments]: a non-zero status; one line of
# failure, which matches PATTERN (grep -E), and nothing but the script's own
# lines (a pull says that it is pulling first); nothing packed and no make
# run, no log written, and nothing left.
refused() {
  rm -f "$checkout/build/test-container.log"
  run_target "${@:2}"
  ((status != 0)) && ! grep -qv '^test-container: ' "$work/said" &&
    [[ $(grep -c '^test-container: FAILED: ' "$work/said") == 1 ]] &&
    grep -Eq -- "^test-container: FAILED: .*$1" "$work/said" &&
    [[ ! -e $state/in.tar && ! -e $checkout/build/test-container.log ]] && left_nothing || said
}
# refused_before_a_container: the same, and no container was started.
refused_before_a_container() { refused "$@" && ! grep -q ' run ' "$state/calls"; }
while IFS='|' read -r description pattern setting; do
  expect "$description" refused_before_a_container "$pattern" -- "$setting"
done <<EOF
IMAGE=--help: refused as no image's name|IMAGE is '--help', which starts with '-'|IMAGE=--help
IMAGE=-q: refused as no image's name|IMAGE is '-q', which starts with '-'|IMAGE=-q
IMAGE with a space: refused|IMAGE is 'debian 13', which holds white space|IMAGE=debian 13
IMAGE set but empty: refused|IMAGE is empty|IMAGE=
GOAL with a space: refused|GOAL is 'test bench', which is no make target's name|GOAL=test bench
CONTAINER_NETWORK starting with '-': refused|CONTAINER_NETWORK is '--privileged', which is no network's name|CONTAINER_NETWORK=--privileged
CONTAINER_ENGINE names no command: says so|CONTAINER_ENGINE is 'nerdctl', whose first word is no command|CONTAINER_ENGINE=nerdctl
an unreachable daemon: says so, with the engine's first error line|docker cannot reach its daemon: Cannot connect to the Docker daemon at unix:///stub/docker.sock|STUB_DAEMON=down
EOF
expect "no engine: names both, and CONTAINER_ENGINE" \
  refused_before_a_container "neither docker nor podman.*CONTAINER_ENGINE" "$work/empty"
mmdebstrap_line() {  # mmdebstrap_line CODENAME ENGINE IMAGE, as a pattern
  printf '%s' "mmdebstrap --variant=minbase $1 - \| $2 import --change 'CMD \[\"bash\"\]' - $3\$"
}
while IFS='|' read -r engine image codename; do
  expect "$engine, $image neither here nor pullable: names it, and the line that builds it" \
    refused_before_a_container \
    "the image $image is neither here nor pullable.*: $(mmdebstrap_line "$codename" "$engine" "$image")" \
    -- CONTAINER_ENGINE="$engine" IMAGE="$image" STUB_IMAGE=missing
done <<EOF
docker|debian:13|trixie
docker|debian:12|bookworm
podman|debian:12|bookworm
EOF

# What the first container finds: one line each, and no container or volume
# left; with CONTAINER_NETWORK=host, the networks that failed pass.
while IFS='|' read -r description pattern engine setting; do
  expect "$description" refused "$pattern" -- CONTAINER_ENGINE="$engine" "$setting"
done <<EOF
an image without apt-get|debian:13 is no Debian image: it has no apt-get$|docker|STUB_LACKS=apt-get
an image without bash or apt-get|debian:13 is no Debian image: it has no bash, no apt-get$|docker|STUB_LACKS=bash apt-get
an image without sh, which the engine reports|debian:13 is no Debian image: it has no sh$|docker|STUB_LACKS=sh
a daemon without its default network: names CONTAINER_NETWORK|docker's default network cannot be used here \(docker: Error response from daemon: network bridge not found.\): name another in CONTAINER_NETWORK, such as CONTAINER_NETWORK=host$|docker|STUB_NETWORK=missing
a default network of loopback alone: names CONTAINER_NETWORK|on docker's default network \(docker: WARNING: IPv4 forwarding is disabled. Networking will not work.\) has no network interface but loopback.*CONTAINER_NETWORK=host$|docker|STUB_NETWORK=loopback
rootless Podman without /dev/net/tun: names CONTAINER_NETWORK|podman's default network cannot be used here \(Error: /usr/bin/slirp4netns failed: "open\(\\\\"/dev/net/tun\\\\"\): Permission denied\): .*CONTAINER_NETWORK=host$|podman|STUB_NETWORK=slirp4netns
EOF
for network in missing loopback slirp4netns; do
  run_target -- CONTAINER_NETWORK=host STUB_NETWORK="$network"
  expect "the default network $network, CONTAINER_NETWORK=host: passes" eval '((status == 0)) || said'
done

if ((EUID == 0)); then
  others=$work/others-checkout
  cp -a "$checkout" "$others" && chown -R nobody: "$others"
  refused_before_any_engine() {
    refused "this checkout is nobody's, and git in it would run nobody's git configuration.*run \`make test-container\` as nobody" \
      -C "$others" && [[ ! -s $state/calls ]]
  }
  expect "root in a checkout of nobody's: refused, naming the owner, before any engine runs" \
    refused_before_any_engine
  expect "root through the sudo of the checkout's owner: refused all the same, naming CONTAINER_ENGINE='sudo docker'" \
    refused "as nobody, with CONTAINER_ENGINE='sudo docker' where nobody needs sudo for docker$" \
    -C "$others" -- SUDO_UID="$(id -u nobody)"
else
  echo "skipped: root in another user's checkout (run as root to check it)"
fi

# ---- Ctrl-C, SIGTERM, a closed terminal, a reader that goes ------------------------------

# stop_run SIGNAL: the script in a process group of its own, as make is in
# the terminal's, with a container that ignores the signal and an engine
# that passes none on; SIGNAL goes to the whole group once the run's
# container exists. The script's status in $status, and how long it took to
# end after the signal in $took.
wait_for_the_run() { for _ in $(seq 100); do [[ -e $state/running ]] && break; sleep 0.1; done; }
stop_run() {
  clear_state
  set -m
  (cd "$checkout" && exec env -i PATH="$stubs:$tools" HOME="$work/home" TMPDIR="$work/tmp" STUB_RUN=hang \
    scripts/test-container.sh) >"$work/said" 2>&1 &
  local pid=$!
  set +m
  wait_for_the_run
  local signalled=$SECONDS
  kill "-$1" -- "-$pid"
  # Bounded, so that a script that hangs fails the row rather than the test.
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null
  wait "$pid"
  status=$?
  took=$((SECONDS - signalled))
}
# The container must go at once, with its volume, which ends its client: a
# client that had to be killed first means that the script waited it out.
# The log keeps the client's last line, printed once its container went.
removed_at_once() {
  [[ -s $state/ended-by-removal ]] && grep -q '^docker rm -f -v fenola-test-container-' "$state/calls" &&
    left_nothing || { echo "  status $status, after $took s; calls: $(grep ' rm ' "$state/calls")"; return 1; }
}
keeps_the_last_line() {
  [[ $(tail -n 3 "$checkout/build/test-container.log") == *"stub: the container was removed"* ]] ||
    { echo "  the log ends:"; tail -n 3 "$checkout/build/test-container.log"; return 1; }
}
while read -r signal wanted; do
  stop_run "$signal"
  expect "SIG$signal while the container runs: status $wanted" test "$status" -eq "$wanted"
  expect "SIG$signal: the container removed at once, with its volume; nothing left" removed_at_once
  expect "SIG$signal: the log keeps the run's last line" keeps_the_last_line
done <<EOF
INT 130
TERM 143
HUP 129
EOF

# `make test-container | head -3`: the reader goes while the run prints,
# and the stub client survives the SIGPIPE that its writes then get. The
# script must see it for itself, and end as on a signal.
clear_state
{ (cd "$checkout" && exec env -i PATH="$stubs:$tools" HOME="$work/home" TMPDIR="$work/tmp" STUB_RUN=hang \
  timeout -k 5 30 scripts/test-container.sh) 2>&1; echo $? >"$work/piped-status"; } | head -n 3 >/dev/null
status=$(cat "$work/piped-status")
took="?"
expect "| head -3, with a client that survives SIGPIPE: status 141" test "$status" -eq 141
expect "| head -3: the container removed at once, with its volume; nothing left" removed_at_once
[[ ! -s $state/client-pid ]] || kill -KILL "$(cat "$state/client-pid")" 2>/dev/null

# A closed terminal whose session leader passes no SIGHUP on and outlives
# it, as make does when it is that leader (`ssh host make test-container`, a
# terminal's -e): the kernel hangs up the leader alone, here a `sh -c` that
# traps SIGHUP and waits as make would. The script, in its process group,
# gets nothing and must see for itself that its terminal is gone. Its status
# is kept by a subshell of that `sh`.
if command -v script >/dev/null; then
  clear_state && rm -f "$work/hung-up"
  mkfifo "$work/keep-open"
  exec 7<>"$work/keep-open"  # the terminal's input, never at its end
  command=$(printf 'trap : HUP; cd %q && (env -i PATH=%q HOME=%q TMPDIR=%q STUB_RUN=hang scripts/test-container.sh; echo $? >%q); :' \
    "$checkout" "$stubs:$tools" "$work/home" "$work/tmp" "$work/hung-up")
  SHELL=/bin/sh script -qfec "$command" /dev/null <&7 >/dev/null 2>&1 &
  terminal_pid=$!
  wait_for_the_run
  { kill -KILL "$terminal_pid" && wait "$terminal_pid"; } 2>/dev/null  # the terminal closes
  for _ in $(seq 300); do [[ -s $work/hung-up ]] && break; sleep 0.1; done
  status=$(cat "$work/hung-up" 2>/dev/null) took="?"
  expect "a closed terminal, no SIGHUP passed on: status 129" test "${status:-none}" = 129
  expect "a closed terminal: the container removed at once, with its volume; nothing left" removed_at_once
  # A script that missed it is still waiting on its client: ended, so that
  # the script ends and removes what it left.
  [[ -s $work/hung-up ]] || kill -KILL "$(cat "$state/client-pid")" 2>/dev/null
  for _ in $(seq 300); do [[ -s $work/hung-up ]] && break; sleep 0.1; done
  exec 7>&-
else
  echo "skipped: a closed terminal (no \`script\` here to make one)"
fi

expect_summary
