#!/usr/bin/env bash
# `make test-container`: the README's `make test`, run as root in a fresh
# container of IMAGE (debian:13 unless set) on the caller's own container
# engine: CONTAINER_ENGINE when set (a command with its own words, such as
# `sudo docker`), else docker, else podman, with the engine's own settings
# (DOCKER_HOST and the like) as they are. GOAL names another make target to
# run there instead (`screenshots`, say). The container runs under the
# engine's default confinement, on the engine's default network or on the
# one that CONTAINER_NETWORK names.
#
# What goes in: the checkout's tracked files as they stand in the work tree,
# its submodules' included, uncommitted changes included and deleted files
# left out; no untracked file, no build/, no .git. They are listed by git and
# packed by tar here, as the caller, who must own the checkout; the container
# unpacks them into a folder of its own, as files of its root. Nothing in the
# checkout changes but the run's log, build/test-container.log (for another
# goal build/test-container-GOAL.log), which gets everything the run prints.
#
# It stops with one line and a non-zero status, before it packs anything,
# when the checkout is not the caller's; when IMAGE, GOAL or
# CONTAINER_NETWORK is no name of an image, a target or a network, or
# CONTAINER_ENGINE names no command; when the engine cannot reach its daemon;
# when the image is neither here nor pullable; and when a first, short
# container of it finds no bash, apt-get or tar in it, gets no network, or
# does not start.
#
# It says "passed", with status 0, only when the container ended with status
# 0 and printed the line that it prints once make has returned 0. Otherwise
# its status is that of the container, or 1 when that was 0 without the
# line; 130, 143 or 129 when interrupted, terminated or hung up, 141 when
# its output's reader has gone. However it ends, it leaves no container and
# no volume: each container has --rm and a name of this run's own, and on a
# signal it is removed here at once, with its volumes, whether or not the
# engine passed the signal on.
set -uo pipefail
# The whole script is one block, which bash reads before it runs any of it:
# the work tree may change during a run, this file with it.
{
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=SCRIPTDIR/container-engine.sh
source scripts/container-engine.sh || exit 1
# shellcheck source=SCRIPTDIR/processes.sh
source scripts/processes.sh || exit 1

image=${IMAGE-debian:13}  # set but empty is a mistake, not the default
goal=${GOAL:-test}
answer_within=20  # seconds for the engine to say whether its daemon and the image are there
check_within=60   # seconds for the first container to start, look and end

say() { echo "test-container: $*" >&2; }
die() { say "FAILED: $*"; exit 1; }
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
first_line() { grep -m1 . "$1" | tr -d '\r'; }
last_line() { grep . "$1" | tail -n 1 | tr -d '\r'; }

# What runs in the container, as docs/root-and-containers.md gives it for
# `test`: its PID 1 is this bash, which would ignore SIGINT and SIGTERM
# without a trap, and runs its trap only between commands or in `wait`; so
# make runs in the background while it waits. When it exits, the container
# ends and everything in it.
#
# The last line is printed only once make has returned 0, and it is whole
# only once the container's own shell has run `id`: the run's command line
# holds it as `$(id -un)`, so that no client that prints its arguments or
# its help, and no error that quotes the command, can show it. It says
# "root" only when the run was root's.
inside_for() {  # inside_for GOAL
  printf '%s\n' \
    'trap "exit 130" INT; trap "exit 143" TERM HUP' \
    'mkdir /fenola && tar -x --no-same-owner -C /fenola || exit' \
    '(apt-get update -qq && apt-get install -y -qq make &&' \
    "  make -C /fenola $1 && echo \"make $1 passed as \$(id -un)\") &" \
    'wait $!'
}

# What the first container runs, with the shell that every image has: which
# of the commands that the run needs before it has installed anything are
# missing, and the network interfaces it gets.
# shellcheck disable=SC2016  # the container's shell expands them
image_check='for tool in bash apt-get tar; do command -v "$tool" >/dev/null || echo "missing $tool"; done
while read -r line; do case $line in *:*) echo "interface ${line%%:*}" ;; esac; done </proc/net/dev'

# ---- However it ends ---------------------------------------------------------------

# What there is to undo: the folder of the packed files, the containers (by
# the names given them) and the client of the last, the terminal's watcher
# and the tee of the log; and the signal that stopped the run, if one did.
scratch="" containers=() client_pid="" watcher_pid="" tee_pid="" stopped_by="" held_signal=""
container_exists() { timeout "$answer_within" "${engine[@]}" container inspect "$1" >/dev/null 2>&1; }
remove_container() { timeout "$1" "${engine[@]}" rm -f -v "$2" >/dev/null 2>&1; }  # remove_container SECONDS NAME
finish() {
  local status=$? container
  trap '' INT TERM HUP PIPE  # a second Ctrl-C does not cut the removal short
  [[ -z $watcher_pid ]] || kill "$watcher_pid" 2>/dev/null
  if ((${#containers[@]} > 0)); then
    if [[ -n $stopped_by ]]; then
      say "$stopped_by: removing the container ${containers[-1]}"
      remove_container "$answer_within" "${containers[-1]}"
      # Its client ends when the container goes; one that does not is
      # stopped, and what it may have made since is removed below.
      if [[ -n $client_pid ]] && ! ended_within 10 "$client_pid"; then
        kill -TERM "$client_pid" 2>/dev/null
        ended_within 5 "$client_pid" || kill -KILL "$client_pid" 2>/dev/null
      fi
    fi
    [[ -z $client_pid ]] || wait "$client_pid" 2>/dev/null
    for container in "${containers[@]}"; do
      container_exists "$container" || continue
      remove_container 60 "$container"
      if container_exists "$container"; then
        say "could not remove the container $container: remove it with \`${engine[*]} rm -f -v $container\`"
        ((status != 0)) || status=1
      fi
    done
  fi
  if [[ -n $tee_pid ]]; then
    # The log's tee ends when nothing writes to it any more; whatever the
    # engine left holding its pipe does not keep this script waiting.
    exec >&- 2>&-
    ended_within 5 "$tee_pid" || kill -KILL "$tee_pid" 2>/dev/null
    wait "$tee_pid" 2>/dev/null
  fi
  [[ -z $scratch ]] || rm -rf -- "$scratch"
  exit "$status"
}
stop_on_signals() {
  trap 'stopped_by=interrupted; exit 130' INT
  trap 'stopped_by=terminated; exit 143' TERM
  trap 'stopped_by="hung up"; exit 129' HUP
  trap 'stopped_by="its output closed"; exit 141' PIPE  # `make test-container | head`, say
}
# While a client starts, until its pid is known, a signal is only noted;
# release_signals then acts on it, so that the removal has the client too.
hold_signals() {
  trap 'held_signal=${held_signal:-INT}' INT
  trap 'held_signal=${held_signal:-TERM}' TERM
  trap 'held_signal=${held_signal:-HUP}' HUP
  trap 'held_signal=${held_signal:-PIPE}' PIPE
}
release_signals() {
  stop_on_signals
  [[ -z $held_signal ]] || kill -s "$held_signal" "$$"
}
trap finish EXIT
stop_on_signals

# start_client [-t SECONDS] NAME RUN_ARGUMENTS...: the engine's `run` of
# the container NAME, in the background, with signals held (release_signals
# ends that); with -t, ended after SECONDS (status 124). The client runs in
# the terminal's process group, so that Ctrl-C reaches it as well, with the
# signals' defaults that a background job lacks.
terminal=""
start_client() {
  local limit=()
  [[ $1 != -t ]] || { limit=(timeout --foreground "$2"); shift 2; }
  containers+=("$1")
  shift
  hold_signals
  (
    trap - INT QUIT TERM HUP PIPE
    [[ -z $terminal ]] || exec {terminal}>&-
    exec "${limit[@]}" "${engine[@]}" run "$@"
  ) &
  client_pid=$!
}

# ---- Before anything is packed ---------------------------------------------------

owner_uid=$(stat -c %u .) || exit 1
if [[ $owner_uid != "$EUID" ]]; then
  owner=$(stat -c %U .)
  through_sudo=""
  [[ ${SUDO_UID:-} != "$owner_uid" ]] ||
    through_sudo=", with CONTAINER_ENGINE='sudo docker' where $owner needs sudo for docker"
  die "this checkout is $owner's, and git in it would run $owner's git configuration (its" \
    "core.fsmonitor, say) as you: run \`make test-container\` as $owner$through_sudo"
fi
if ! git rev-parse --git-dir >/dev/null 2>&1 || [[ -n $(git rev-parse --show-cdup) ]]; then
  die "$(pwd) is no git checkout's top folder: the container gets the files git tracks"
fi

# An image's name is one word that is no option: the engine takes the first
# word after `--` as the image, and anything else would be read otherwise.
if [[ -z $image ]]; then
  die "IMAGE is empty: name an image, such as IMAGE=debian:12, or leave IMAGE unset for debian:13"
elif [[ $image == -* ]]; then
  die "IMAGE is ${image@Q}, which starts with '-': that is no image's name"
elif [[ $image =~ [[:space:]] ]]; then
  die "IMAGE is ${image@Q}, which holds white space: that is no image's name"
fi
[[ $goal =~ ^[[:alnum:]][[:alnum:]_.-]*$ ]] || die "GOAL is ${goal@Q}, which is no make target's name"
log=build/test-container.log
[[ $goal == test ]] || log=build/test-container-$goal.log

pick_engine || die "$engine_refusal"
network_option || die "$engine_refusal"

scratch=$(mktemp -d) && [[ $scratch == /?* && -d $scratch ]] ||
  die "could not make a folder for the files to copy in"

timeout --foreground "$answer_within" "${engine[@]}" version >"$scratch/version" 2>"$scratch/said"
case $? in
  0) ;;
  124) die "$engine_name cannot reach its daemon: it did not answer within $answer_within s" ;;
  *) die "$engine_name cannot reach its daemon: $(first_line "$scratch/said")" ;;
esac

# import_line: the one line that builds IMAGE from Debian's packages, when
# IMAGE is a release of Debian's by number or by name.
import_line() {
  local codename
  case $image in
    debian:11 | debian:bullseye) codename=bullseye ;;
    debian:12 | debian:bookworm) codename=bookworm ;;
    debian:13 | debian:trixie) codename=trixie ;;
    debian:14 | debian:forky) codename=forky ;;
    debian:sid | debian:unstable) codename=sid ;;
    *) return 1 ;;
  esac
  echo "mmdebstrap --variant=minbase $codename - | $engine_name import --change 'CMD [\"bash\"]' - $image"
}
if ! timeout --foreground "$answer_within" "${engine[@]}" image inspect -- "$image" >/dev/null 2>&1; then
  say "pulling $image with $engine_name"
  if ! timeout --foreground 600 "${engine[@]}" pull -- "$image" >"$scratch/said" 2>&1; then
    reason="the image $image is neither here nor pullable ($engine_name: $(last_line "$scratch/said"))"
    if line=$(import_line); then
      die "$reason; build it from Debian's packages: $line"
    fi
    die "$reason"
  fi
fi

name=fenola-test-container-$(date +%Y%m%d-%H%M%S)-$$-$((SRANDOM % 100000))

# A first container, as the run's will be, that looks before anything is
# packed: the engine's own error when it cannot start one, else what it
# found missing.
start_client -t "$check_within" "$name-check" --rm --user 0 --name "$name-check" "${network_option[@]}" -- "$image" \
  sh -c "$image_check" </dev/null >"$scratch/check" 2>"$scratch/said"
release_signals
wait "$client_pid"
check_status=$?
client_pid=""
((check_status != 124)) || die "a container of $image did not start and end within $check_within s"
if ((check_status != 0)); then
  network_refusal "$(cat "$scratch/said")" && die "$engine_refusal"
  # The engine's own words for an entry command that is not there, for
  # runc and crun alike: exec: "sh": executable file not found, or `sh`.
  if ((check_status == 126 || check_status == 127)) && grep -q "[\"\`']sh[\"\`'].*not found" "$scratch/said"; then
    die "$image is no Debian image: it has no sh"
  fi
  engine_said=$(grep -m1 -i error "$scratch/said" || first_line "$scratch/said")
  die "a container of $image did not start ($engine_name, status $check_status: $engine_said)"
fi
missing=$(awk '$1 == "missing" { printf "%s%s", separator, $2; separator = ", no " }' "$scratch/check")
[[ -z $missing ]] || die "$image is no Debian image: it has no $missing"
if ! grep '^interface ' "$scratch/check" | grep -qvx 'interface lo'; then
  network=$(network_in_use)
  # Docker's own warning, where it gave one: IPv4 forwarding is disabled.
  engine_said=$(grep -m1 -i network "$scratch/said" | tr -d '\r') && network+=" ($engine_name: $engine_said)"
  die "a container on $network has no network interface but loopback, and cannot reach Debian's" \
    "archive: name one that does in CONTAINER_NETWORK, such as CONTAINER_NETWORK=host"
fi

{ mkdir -p build && : >"$log"; } 2>/dev/null || die "could not write $(pwd)/$log"

# ---- The run -----------------------------------------------------------------------

started=$SECONDS
{
  echo "$engine_name version:"
  cat "$scratch/version"
} >>"$log"
# A closed terminal: an interactive shell passes its SIGHUP on to the run,
# but a shell that ran make for a command (ssh's, a terminal's -e) may not,
# and make passes none on. So the terminal that the run started on is
# watched too, and once it reads as closed, this script hangs itself up.
for fd in 0 1 2; do
  if [[ -t $fd ]]; then
    exec {terminal}>&"$fd"
    break
  fi
done
# From here on everything goes to the terminal and to the log, through a
# tee that ignores the signals that stop the run, so that it keeps the last
# lines. It ends when its own output's reader has gone, and the run then
# stops as on a signal.
mkfifo "$scratch/output" || die "could not make a pipe for the log"
(trap '' INT TERM HUP; exec tee -a -- "$log") <"$scratch/output" &
tee_pid=$!
exec >"$scratch/output" 2>&1

# The tracked files that the work tree holds, packed as they stand there.
git ls-files -z --recurse-submodules >"$scratch/tracked" || die "git could not list the tracked files"
while IFS= read -r -d '' file; do
  [[ -e $file || -L $file ]] && printf '%s\0' "$file"
done <"$scratch/tracked" >"$scratch/present"
tar -c --null --no-recursion -T "$scratch/present" -f "$scratch/checkout.tar" ||
  die "could not pack the tracked files (see above)"

commit=$(git rev-parse --short HEAD 2>/dev/null) || commit="no commit yet"
changed=$(git --no-optional-locks status --porcelain --untracked-files=no | wc -l)
say "make $goal as root in a fresh container of $image ($engine_name), named $name"
say "it gets the $(tr -cd '\0' <"$scratch/present" | wc -c) tracked files of the work tree" \
  "(HEAD $commit, $changed of them changed); the log: $(pwd)/$log"

start_client "$name" --rm -i --user 0 --name "$name" "${network_option[@]}" -- "$image" \
  bash -c "$(inside_for "$goal")" <"$scratch/checkout.tar"
if [[ -n $terminal ]]; then
  (while [[ -t $terminal ]]; do sleep 0.25; done; kill -HUP $$) >/dev/null 2>&1 &
  watcher_pid=$!
fi
release_signals
ended=""
wait -n -p ended "$client_pid" "$tee_pid"
status=$?
if [[ $ended == "$tee_pid" ]]; then
  stopped_by="its output closed"
  exit 141
fi
client_pid=""
took=$(minutes $((SECONDS - started)))

# This line reaches the log after everything that the container printed, by
# the same pipe: once it is there, the log holds all of the run.
ended_line="the container ended with status $status after $took"
say "$ended_line"
for ((tries = answer_within * 50; tries > 0; tries--)); do
  grep -qxF "test-container: $ended_line" "$log" && break
  sleep 0.02
done
if ((status != 0)); then
  say "FAILED: make $goal in the container ($took)"
  exit "$status"
fi
if ! grep -qxF "make $goal passed as root" "$log"; then
  say "FAILED: the container ended with status 0, but without the line \"make $goal passed as root\"," \
    "which it prints once make $goal has passed as root"
  exit 1
fi
say "passed: make $goal in the container ($took)"
exit 0
}
