#!/usr/bin/env bash
# `make test-container`: the README's `make test`, run as root in a fresh
# container of IMAGE (debian:13 unless set) on the caller's own container
# engine: CONTAINER_ENGINE when set, else docker, else podman, with the
# engine's own settings (DOCKER_HOST and the like) as they are. The
# container runs under the engine's default confinement; only its network is
# the host's, for engines that have no bridge.
#
# What goes in: the checkout's tracked files as they stand in the work tree,
# uncommitted changes included and deleted files left out; no untracked file,
# no build/, no .git. They are listed by git and packed by tar here, as the
# caller, who must own the checkout (git refuses any other's); the container
# unpacks them into a folder of its own, as files of its root. Nothing in the
# checkout changes but build/test-container.log, which gets everything the
# run prints.
#
# It stops with one line and a non-zero status, before it packs or starts
# anything, when the checkout is not the caller's, when there is no engine,
# when the engine cannot reach its daemon, and when the image is neither here
# nor pullable.
#
# Its status is that of the container's `make test`; 130, 143 or 129 when
# interrupted, terminated or hung up, 141 when its output's reader has gone. However it ends, it leaves no container:
# the container has --rm and a name of this run's own, and on a signal it is
# removed here at once, whether or not the engine passed the signal on.
set -uo pipefail
# The whole script is one block, which bash reads before it runs any of it:
# the work tree may change during a run, this file with it.
{
cd "$(dirname "$0")/.." || exit 1

image=${IMAGE:-debian:13}
log=build/test-container.log
answer_within=20  # seconds for the engine to say whether its daemon and the image are there

say() { echo "test-container: $*" >&2; }
die() { say "FAILED: $*"; exit 1; }
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
first_line() { grep -m1 . "$1" | tr -d '\r'; }
last_line() { grep . "$1" | tail -n 1 | tr -d '\r'; }

# What runs in the container, as docs/root-and-containers.md gives it: its
# PID 1 is this bash, which would ignore SIGINT and SIGTERM without a trap,
# and runs its trap only between commands or in `wait`; so `make test` runs
# in the background while it waits. When it exits, the container ends and
# everything in it.
# shellcheck disable=SC2016  # the container's shell expands $!
inside='trap "exit 130" INT; trap "exit 143" TERM HUP
  mkdir /fenola && tar -x --no-same-owner -C /fenola || exit
  (apt-get update -qq && apt-get install -y -qq make && make -C /fenola test) &
  wait $!'

# ---- However it ends ---------------------------------------------------------------

# What there is to undo: the folder of the packed files, the container (by
# its name) and its client, the terminal's watcher and the tee of the log;
# and the signal that stopped the run, if one did.
scratch="" name="" client_pid="" watcher_pid="" tee_pid="" stopped_by=""
container_exists() { timeout "$answer_within" "$engine" container inspect "$name" >/dev/null 2>&1; }
# running PID: whether PID runs; a child that has ended but is not yet waited
# for does not.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) && [[ ! ${stat##*) } =~ ^[ZX] ]]
}
ended_within() {  # ended_within SECONDS PID: whether PID has ended within SECONDS
  local tenths
  for ((tenths = $1 * 10; tenths > 0; tenths--)); do
    running "$2" || return 0
    sleep 0.1
  done
  ! running "$2"
}
finish() {
  local status=$?
  trap '' INT TERM HUP PIPE  # a second Ctrl-C does not cut the removal short
  [[ -z $watcher_pid ]] || kill "$watcher_pid" 2>/dev/null
  if [[ -n $client_pid ]]; then
    if [[ -n $stopped_by ]]; then
      say "$stopped_by: removing the container $name"
      timeout "$answer_within" "$engine" rm -f "$name" >/dev/null 2>&1
      # Its client ends when the container goes; one that does not is
      # stopped, and what it may have made since is removed below.
      if ! ended_within 10 "$client_pid"; then
        kill -TERM "$client_pid" 2>/dev/null
        ended_within 5 "$client_pid" || kill -KILL "$client_pid" 2>/dev/null
      fi
    fi
    wait "$client_pid" 2>/dev/null
    if container_exists; then
      timeout 60 "$engine" rm -f "$name" >/dev/null 2>&1
      if container_exists; then
        say "could not remove the container $name: remove it with \`$engine_name rm -f $name\`"
        ((status != 0)) || status=1
      fi
    fi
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
trap finish EXIT
trap 'stopped_by=interrupted; exit 130' INT
trap 'stopped_by=terminated; exit 143' TERM
trap 'stopped_by="hung up"; exit 129' HUP
trap 'stopped_by="its output closed"; exit 141' PIPE  # `make test-container | head`, say

# ---- Before anything is packed or started ----------------------------------------

owner_uid=$(stat -c %u .) || exit 1
if [[ $owner_uid != "$EUID" ]]; then
  owner=$(stat -c %U .)
  die "this checkout is $owner's, and git works in no checkout but the caller's (it would run $owner's" \
    "git configuration as you): run \`make test-container\` as $owner"
fi
if ! git rev-parse --git-dir >/dev/null 2>&1 || [[ -n $(git rev-parse --show-cdup) ]]; then
  die "$(pwd) is no git checkout's top folder: the container gets the files git tracks"
fi

if [[ -n ${CONTAINER_ENGINE:-} ]]; then
  engine=$CONTAINER_ENGINE
  command -v -- "$engine" >/dev/null ||
    die "CONTAINER_ENGINE is '$engine', which is no command here"
elif command -v docker >/dev/null; then
  engine=docker
elif command -v podman >/dev/null; then
  engine=podman
else
  die "neither docker nor podman is here: install one, or name another engine in CONTAINER_ENGINE"
fi
engine_name=${engine##*/}

scratch=$(mktemp -d) && [[ $scratch == /?* && -d $scratch ]] ||
  die "could not make a folder for the files to copy in"

timeout --foreground "$answer_within" "$engine" version >"$scratch/version" 2>"$scratch/said"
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
if ! timeout --foreground "$answer_within" "$engine" image inspect "$image" >/dev/null 2>&1; then
  say "pulling $image with $engine_name"
  if ! timeout --foreground 600 "$engine" pull "$image" >"$scratch/said" 2>&1; then
    reason="the image $image is neither here nor pullable ($engine_name: $(last_line "$scratch/said"))"
    if line=$(import_line); then
      die "$reason; build it from Debian's packages: $line"
    fi
    die "$reason"
  fi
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
terminal=""
for fd in 0 1 2; do
  if [[ -t $fd ]]; then
    exec {terminal}>&"$fd"
    break
  fi
done
# From here on everything goes to the terminal and to the log. The tee
# ignores the signals that stop the run, so that it keeps the last lines.
exec > >(trap '' INT TERM HUP; exec tee -a -- "$log") 2>&1
tee_pid=$!

# The tracked files that the work tree holds, packed as they stand there.
git ls-files -z >"$scratch/tracked" || die "git could not list the tracked files"
while IFS= read -r -d '' file; do
  [[ -e $file || -L $file ]] && printf '%s\0' "$file"
done <"$scratch/tracked" >"$scratch/present"
tar -c --null --no-recursion -T "$scratch/present" -f "$scratch/checkout.tar" ||
  die "could not pack the tracked files (see above)"

commit=$(git rev-parse --short HEAD 2>/dev/null) || commit="no commit yet"
changed=$(git --no-optional-locks status --porcelain --untracked-files=no | wc -l)
name=fenola-test-container-$(date +%Y%m%d-%H%M%S)-$$-$((SRANDOM % 100000))
say "make test as root in a fresh container of $image ($engine_name), named $name"
say "it gets the $(tr -cd '\0' <"$scratch/present" | wc -c) tracked files of the work tree" \
  "(HEAD $commit, $changed of them changed); the log: $(pwd)/$log"

# The client runs in the terminal's process group, so that Ctrl-C reaches
# it as well, with the signals' defaults that a background job lacks.
(
  trap - INT QUIT
  [[ -z $terminal ]] || exec {terminal}>&-
  exec "$engine" run --rm -i --name "$name" --network host "$image" bash -c "$inside" <"$scratch/checkout.tar"
) &
client_pid=$!
if [[ -n $terminal ]]; then
  (while [[ -t $terminal ]]; do sleep 1; done; kill -HUP $$) >/dev/null 2>&1 &
  watcher_pid=$!
fi
wait "$client_pid"
status=$?
if ((status == 0)); then
  say "passed: make test in the container ($(minutes $((SECONDS - started))))"
else
  say "FAILED: the run in the container ended with status $status ($(minutes $((SECONDS - started))))"
fi
exit "$status"
}
