#!/usr/bin/env bash
# `make test` as root in real Docker containers of Debian 12 and Debian 13
# with Docker's default settings (its seccomp profile and capabilities): run
# by CI after the plain `make test`, as root.
#
# It brings up a Docker daemon of its own, builds the images debian:12 and
# debian:13 as Debian's own are (minbase, from Debian's packages, nothing
# added: no git, no make), and, from a clone of HEAD at a path that holds a
# space, first sees `make test-container` refuse in one line what it cannot
# run here: a container on the daemon's default network, which gives it
# loopback alone (without CONTAINER_NETWORK=host), an image without apt-get,
# and an IMAGE that would be read as an option. Then it runs, side by side:
#   - the container command of docs/root-and-containers.md, read out of the
#     page and run as it is written there, on debian:12 and the host's
#     network (--network host, which the page says to add for such a daemon);
#   - `make test-container GOAL=screenshots` on debian:13;
#   - `make test-container IMAGE=debian:13`;
# both targets through this daemon with CONTAINER_NETWORK=host; and then:
#   - the page's command and the target once more each, interrupted with
#     Ctrl-C while their container runs (the target's on debian:13 with a
#     VOLUME declared): each must end within seconds with status 130 and
#     leave no container and no volume.
# Each `make test` runs once. It logs the engine's version and what a
# container runs under (Seccomp, NoNewPrivs, CapEff), and sees that the
# container refuses what the tests must do without: personality() with
# ADDR_NO_RANDOMIZE (setarch -R), unshare and mount.
#
# The daemon borrows the machine and gives it back as it found it:
#   - dockerd and a containerd of its own, in a mount namespace of private
#     mounts (none of their mounts reaches the machine's), with their roots,
#     state, sockets, pid files, key and configuration in a directory of
#     root's, mode 0700, under /var/tmp; a daemon that runs already, with its
#     containerd, images and containers, is never reached;
#   - no bridge, no iptables rules, no IP forwarding or masquerading: the
#     containers use the host's network, and the machine's network is left
#     alone; its containers' cgroups sit under a parent of its own;
#   - however the check ends (a pass, a failure, Ctrl-C, SIGTERM), its
#     containers are removed, dockerd and containerd stopped, anything still
#     mounted under its directory unmounted, its directory and cgroups
#     removed, and the few empty folders of /run that the daemons and
#     mmdebstrap make were they missing removed again; then it checks that
#     nothing of it is left and that the network interfaces, the firewall
#     rules and IP forwarding are as they were, and fails if not.
#
# The images come from the archives that this machine's apt sources use for
# its release and its security updates, which serve both releases, verified
# against Debian's keyring.
#
# Beside the three, a release made by `make release` in a container of the
# other Debian release than this machine's is checked here by `make
# verify-release`, which must rebuild it in a container of that release.
set -uo pipefail
self=$(realpath "$0")
top=$(dirname "$(dirname "$self")")
say() { echo "check-container: $*" >&2; }
docker=/usr/bin/docker  # Debian's client, whatever else PATH holds
login_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# ---- The daemons, in their own mount namespace --------------------------------------

# --daemons DIR: run by the check through `unshare --mount --propagation
# private`; starts containerd, then dockerd against it, with everything of
# theirs in DIR, and ends when both have ended.
if [[ ${1:-} == --daemons ]]; then
  dir=$2
  containerd --config "$dir/containerd.toml" >"$dir/containerd.log" 2>&1 &
  echo $! >"$dir/containerd.pid"
  for _ in $(seq 300); do
    [[ -S $dir/containerd.sock ]] && break
    kill -0 "$(cat "$dir/containerd.pid")" 2>/dev/null || exit 1
    sleep 0.2
  done
  # --config-file: the machine's /etc/docker/daemon.json is not read.
  dockerd --containerd "$dir/containerd.sock" --data-root "$dir/data" \
    --exec-root "$dir/exec" --pidfile "$dir/dockerd.pid" -H "unix://$dir/docker.sock" \
    --config-file "$dir/daemon.json" --cgroup-parent "$3" \
    --bridge=none --iptables=false --ip6tables=false --ip-forward=false --ip-masq=false \
    >"$dir/dockerd.log" 2>&1 &
  wait
  exit 0
fi

((EUID == 0)) || { say "run it as root: it runs a Docker daemon of its own"; exit 1; }
"$top/scripts/install-deps.sh" container ||
  { say "could not install Docker, mmdebstrap and Debian's archive keyring"; exit 1; }

# shellcheck source=SCRIPTDIR/../tests/expect.sh
source "$top/tests/expect.sh"
# shellcheck source=SCRIPTDIR/../tests/page-block.sh
source "$top/tests/page-block.sh"
# shellcheck source=SCRIPTDIR/processes.sh
source "$top/scripts/processes.sh"
started=$SECONDS
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

# ---- How the machine is before ------------------------------------------------------

# Folders of /run that dockerd (its plugin sockets), containerd's shims (their
# sockets) and mmdebstrap's mount (its lock) make when missing, and leave.
run_folders=(/run/docker/plugins /run/docker /run/containerd/s /run/containerd /run/mount)
missing_run_folders=()
for folder in "${run_folders[@]}"; do
  [[ -e $folder ]] || missing_run_folders+=("$folder")
done
network_state() {
  ip -o link show | awk -F': ' '{ print "link " $2 }' | sed 's/@.*//' | sort
  # The tables that exist, without their counters (listing one by name could
  # make it, or load its module).
  local tool
  for tool in iptables-save ip6tables-save; do
    command -v "$tool" >/dev/null 2>&1 || continue
    "$tool" 2>/dev/null | grep -v '^#' | sed -E 's/ \[[0-9]+:[0-9]+\]$//'
  done
  command -v nft >/dev/null 2>&1 && nft list ruleset 2>/dev/null
  sysctl -n net.ipv4.ip_forward net.ipv6.conf.all.forwarding 2>/dev/null
}
network_before=$(network_state)

if ! dir=$(mktemp -d /var/tmp/fenola-container.XXXXXXXX) || [[ $dir != /var/tmp/?* || ! -d $dir ]]; then
  say "could not make a directory under /var/tmp"; exit 1
fi
chmod 0700 "$dir"  # its docker.sock is the daemon's: root's alone
cgroup_name=fenola-container-${dir##*.}
daemons_pid=""
declare -A step_pids=()  # the steps that run, by name

# ---- However it ends ----------------------------------------------------------------

in_dir_processes() {  # the processes whose command line names $dir
  local process
  for process in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$process/cmdline" | grep -qF -- "$dir" && echo "${process#/proc/}"
  done
  return 0
}
mounts_left() { grep -lF -- " $dir" /proc/[0-9]*/mountinfo 2>/dev/null; return 0; }
cgroups_left() { find /sys/fs/cgroup -mindepth 2 -maxdepth 2 -type d -name "$cgroup_name" 2>/dev/null; }
stop() {  # stop SECONDS PID...: SIGTERM, then SIGKILL what is left after SECONDS
  local seconds=$1
  shift
  (($# > 0)) || return 0
  kill -TERM "$@" 2>/dev/null
  ended_within "$seconds" "$@" && return 0
  say "still running after ${seconds} s, killed: $*"
  kill -KILL "$@" 2>/dev/null
  ended_within 10 "$@"
}
# remove_left_over: every container of the daemon, with its anonymous
# volumes, and then every volume still there; prints the ids of what it
# removed.
remove_left_over() {
  local containers=() volumes=()
  mapfile -t containers < <(timeout 30 "$docker" ps -aq 2>/dev/null)
  ((${#containers[@]} == 0)) || timeout 60 "$docker" rm -f -v "${containers[@]}" >/dev/null 2>&1
  mapfile -t volumes < <(timeout 30 "$docker" volume ls -q 2>/dev/null)
  ((${#volumes[@]} == 0)) || timeout 60 "$docker" volume rm -f "${volumes[@]}" >/dev/null 2>&1
  echo "${containers[@]}" "${volumes[@]}"
}

left_run_folders() {
  local folder
  for folder in "${missing_run_folders[@]}"; do [[ -e $folder ]] && echo "$folder"; done
  return 0
}
network_as_before() { [[ $(network_state) == "$network_before" ]]; }

finish() {
  local status=$?
  trap '' INT TERM HUP  # the machine is given back whole, even on a second Ctrl-C
  say "stopping the daemon and removing what it made"
  local stopping=$SECONDS
  # The steps that run, each in a session of its own: a client and what it
  # pipes; a client that waits on its container ends when the container goes.
  local pid
  for pid in "${step_pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
  [[ ! -S $dir/docker.sock ]] || remove_left_over >/dev/null
  for pid in "${step_pids[@]}"; do
    ended_within 30 "$pid" || kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # shellcheck disable=SC2046  # the pids, one a word
  stop 60 $(cat "$dir/dockerd.pid" 2>/dev/null)
  # shellcheck disable=SC2046  # the pid, or no word when there is none
  stop 30 $(cat "$dir/containerd.pid" 2>/dev/null)
  # What may outlive containerd: its shims, and what runs in their containers.
  local cgroup
  for cgroup in $(cgroups_left); do
    # shellcheck disable=SC2046  # the pids, one a word
    stop 10 $(find "$cgroup" -name cgroup.procs -exec cat {} + 2>/dev/null)
  done
  # shellcheck disable=SC2046  # the pids, one a word
  stop 10 $(in_dir_processes)
  [[ -z $daemons_pid ]] || wait "$daemons_pid" 2>/dev/null
  # The daemons' mounts ended with their namespace; anything mounted under
  # the directory here all the same is taken off, deepest first.
  awk -v dir="$dir" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r | while read -r mount_point; do umount -l -- "$mount_point"; done
  for cgroup in $(cgroups_left); do find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null; done
  rm -rf --one-file-system -- "$dir"
  local folder
  for folder in "${missing_run_folders[@]}"; do rmdir -- "$folder" 2>/dev/null; done

  say "stopped and removed in $((SECONDS - stopping)) s"
  expect "left no process of its daemon" test -z "$(in_dir_processes)"
  expect "left no mount of its daemon, in any mount namespace" test -z "$(mounts_left)"
  expect "left no cgroup of its containers" test -z "$(cgroups_left)"
  expect "removed its directory, $dir" test ! -e "$dir"
  expect "left no folder in /run that was not there" test -z "$(left_run_folders)"
  expect "the network interfaces, firewall rules and IP forwarding are as they were" network_as_before
  say "total: $(minutes $((SECONDS - started)))"
  expect_summary || status=1
  exit "$status"
}
trap finish EXIT
trap 'say "interrupted"; exit 130' INT
trap 'say "terminated"; exit 143' TERM HUP

# beside NAME COMMAND...: COMMAND as a step in a session of its own, in the
# background, beside the others, its output in $dir/NAME.log. Ctrl-C then
# reaches this script alone, which stops the steps as it cleans up, rather
# than a client alone, which would pass it to a container that ignores it.
# On two cores, one step's downloads and waits overlap the others' work.
# ended NAME waits for it, then prints that log and returns its status.
beside() {
  local name=$1
  shift
  setsid "$@" >"$dir/$name.log" 2>&1 &
  step_pids[$name]=$!
}
ended() {
  local name=$1 status
  wait "${step_pids[$name]}"
  status=$?
  unset "step_pids[$name]"
  say "---- what $name printed:"
  cat "$dir/$name.log"
  return "$status"
}

# Everything run against the daemon: its client, with a configuration of its
# own (no one's ~/.docker, contexts or credential helpers), found as `docker`.
mkdir -m 0700 "$dir/tmp" "$dir/client" "$dir/bin"
ln -s "$docker" "$dir/bin/docker"
check_env=(env -i PATH="$dir/bin:$login_path" HOME="${HOME:-/root}" LANG=C.UTF-8 TMPDIR="$dir/tmp"
  DOCKER_HOST="unix://$dir/docker.sock" DOCKER_CONFIG="$dir/client")
export DOCKER_HOST="unix://$dir/docker.sock" DOCKER_CONFIG="$dir/client"
unset DOCKER_CONTEXT DOCKER_TLS_VERIFY DOCKER_CERT_PATH DOCKER_API_VERSION

# ---- The daemon ---------------------------------------------------------------------

# containerd's own: without it, dockerd would use a containerd that already
# runs at its default address, and share it with that machine's daemon.
cat >"$dir/containerd.toml" <<EOF
version = 2
root = "$dir/containerd/root"
state = "$dir/containerd/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$dir/containerd.sock"
[ttrpc]
  address = "$dir/containerd.sock.ttrpc"
[plugins."io.containerd.internal.v1.opt"]
  path = "$dir/containerd/opt"
EOF
# The key that dockerd would otherwise write to /etc/docker.
printf '{ "deprecated-key-path": "%s/key.json" }\n' "$dir" >"$dir/daemon.json"

say "starting a Docker daemon of this check's own in $dir"
phase=$SECONDS
setsid env -i PATH="$login_path" TMPDIR="$dir/tmp" \
  unshare --mount --propagation private -- "$self" --daemons "$dir" "/$cgroup_name" &
daemons_pid=$!
daemon_up() {
  for _ in $(seq 300); do
    timeout 10 "$docker" version >/dev/null 2>&1 && return 0
    kill -0 "$daemons_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
if ! daemon_up; then
  say "the daemon did not come up; its logs:"
  tail -n 20 "$dir/containerd.log" "$dir/dockerd.log" 2>/dev/null
  exit 1
fi
say "the daemon came up in $((SECONDS - phase)) s"
"$docker" version
"$docker" info --format 'storage {{.Driver}}, cgroups v{{.CgroupVersion}} ({{.CgroupDriver}}), security {{.SecurityOptions}}'

# ---- The images ---------------------------------------------------------------------

# archive_serving SUITE: the first http(s) archive that this machine's apt
# sources name for SUITE, without its trailing slash.
# shellcheck disable=SC2016  # apt's own placeholders
apt_targets=$(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)')
archive_serving() {
  awk -v suite="$1" '
    !found && $1 == "deb" && $2 == suite && $3 ~ /^https?:\/\/[^][[:space:]]+$/ {
      sub(/\/$/, "", $3); print $3; found = 1
    }' <<<"$apt_targets"
}
# shellcheck disable=SC1091  # the machine's own
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mirror=$(archive_serving "$release")
security=$(archive_serving "$release-security")
if [[ -z $release || -z $mirror || -z $security ]]; then
  say "this machine's apt sources name no http(s) archive for '$release' and '$release-security'" \
    "to build the images from"
  exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# build_image TAG SUITE: beside the other, Debian's SUITE as TAG, minbase as
# Debian's own images are, its apt sources those it was built from. As root,
# mmdebstrap mounts in its root: in a namespace of private mounts, so that
# none of them reaches the machine where / is a shared mount.
build_image() {
  local tag=$1 suite=$2
  say "building $tag ($suite) with mmdebstrap from $mirror and $security"
  # shellcheck disable=SC2016  # the step's own shell
  beside "image-$suite" "${check_env[@]}" bash -o pipefail -c \
    '"${@:2}" | docker import --change "CMD [\"bash\"]" - "$1" >/dev/null' build-image "$tag" \
    unshare --mount --propagation private -- \
    mmdebstrap --mode=root --variant=minbase "$suite" - \
    "deb [signed-by=$keyring] $mirror $suite main" \
    "deb [signed-by=$keyring] $mirror $suite-updates main" \
    "deb [signed-by=$keyring] $security $suite-security main"
}
image_built() {  # image_built TAG SUITE
  ended "image-$2" >/dev/null || { tail -n 20 "$dir/image-$2.log"; say "could not build $1 (see above)"; exit 1; }
  expect "$1 has no git and no make, as Debian's own" \
    "$docker" run --rm --network host "$1" bash -c '! command -v git && ! command -v make'
}
phase=$SECONDS
build_image debian:12 bookworm
build_image debian:13 trixie
image_built debian:12 bookworm
image_built debian:13 trixie
say "debian:12 and debian:13 built and imported in $((SECONDS - phase)) s"

# ---- What a container runs under ----------------------------------------------------

status_lines=$("$docker" run --rm --network host debian:12 grep -E '^(Seccomp|NoNewPrivs|CapEff):' /proc/self/status)
echo "$status_lines"
seccomp_filters() { grep -qx $'Seccomp:\t2' <<<"$status_lines"; }
no_sys_admin() {  # CAP_SYS_ADMIN is capability 21
  local caps
  caps=$(awk '$1 == "CapEff:" { print $2 }' <<<"$status_lines")
  [[ -n $caps ]] && (((0x$caps >> 21 & 1) == 0))
}
expect "a container runs under a seccomp filter (Seccomp: 2)" seccomp_filters
expect "a container's root lacks CAP_SYS_ADMIN" no_sys_admin
# What the tests must do without, or a pass below would mean nothing.
expect "a container refuses setarch -R" \
  "$docker" run --rm --network host debian:12 bash -c '! setarch -R true 2>/dev/null'
expect "a container refuses unshare" \
  "$docker" run --rm --network host debian:12 bash -c '! unshare --mount --fork true 2>/dev/null'
expect "a container refuses mount" \
  "$docker" run --rm --network host debian:12 bash -c '! mount -t tmpfs tmpfs /mnt 2>/dev/null'
# The target gives the image after `--`, which this client takes as the end
# of the options.
expect "docker run takes the image after --" "$docker" run --rm --network host -- debian:12 true

# ---- The clone, and the page's command ---------------------------------------------

clone="$dir/folder with space/checkout"
mkdir -p "$(dirname "$clone")"
"$top/scripts/clone-head.sh" "$clone" || { say "could not clone $top"; exit 1; }

# The page gives the command for debian:13, the target's default, on the
# engine's default network; here it runs on debian:12, with the host's
# network that this daemon's containers need, as the page says.
page=docs/root-and-containers.md
page_command=$(read_page_command "$clone/$page")
if [[ $page_command != *"docker run --rm -i debian:13 "* ]]; then
  say "could not find the container command in $page"; exit 1
fi
page_command=${page_command/docker run --rm -i debian:13 /docker run --rm -i --network host debian:12 }
echo "$page_command"

# ---- What the target refuses here ------------------------------------------------------

# refuses_in_one_line PATTERN VAR=VALUE...: make test-container with these
# settings fails with one line of failure that matches PATTERN (grep -E),
# and leaves no container and no volume.
refuses_in_one_line() {
  local pattern=$1 said left
  shift
  said=$("${check_env[@]}" "$@" make -s -C "$clone" test-container 2>&1) && { echo "$said"; return 1; }
  left=$(remove_left_over)
  [[ $(grep -c '^test-container: FAILED: ' <<<"$said") == 1 ]] &&
    grep -Eq "^test-container: FAILED: .*$pattern" <<<"$said" && [[ -z $left ]] ||
    { echo "$said"; [[ -z $left ]] || echo "left: $left"; return 1; }
}
phase=$SECONDS
# An image as Debian's, but without apt-get.
"$docker" run --network host --name fenola-no-apt-get debian:12 rm /usr/bin/apt-get &&
  "$docker" commit fenola-no-apt-get fenola-no-apt-get >/dev/null &&
  "$docker" rm -v fenola-no-apt-get >/dev/null || { say "could not make an image without apt-get"; exit 1; }
expect "make test-container on the daemon's default network: refused, naming CONTAINER_NETWORK" \
  refuses_in_one_line "has no network interface but loopback.*CONTAINER_NETWORK=host" IMAGE=debian:12
expect "make test-container on an image without apt-get: refused" \
  refuses_in_one_line "fenola-no-apt-get is no Debian image: it has no apt-get" \
  IMAGE=fenola-no-apt-get CONTAINER_NETWORK=host
expect "make test-container IMAGE=--help: refused" \
  refuses_in_one_line "IMAGE is '--help', which starts with '-'" IMAGE=--help CONTAINER_NETWORK=host
"$docker" rmi fenola-no-apt-get >/dev/null
say "the target's refusals took $((SECONDS - phase)) s"

# ---- A release made on the other Debian, checked here: started -----------------------

# `make release` in a fresh container of the Debian release that this
# machine is not (debian:13 on CI's Debian 12), from a clone of its own with
# its .git, so that the record names the commit; dist/release/ comes out as
# a tar on stdout. Then `make verify-release` of it on this machine, which
# must rebuild it in a container of that release, through this daemon (no
# bridge: CONTAINER_NETWORK=host), and pass. It runs beside the three below,
# and ends before the Ctrl-C checks, which must see no other container.
# shellcheck source=SCRIPTDIR/toolchain.sh
source "$top/scripts/toolchain.sh"
release_image=debian:13
[[ $(debian_release) != "13 "* ]] || release_image=debian:12
release_clone=$dir/release-clone
mkdir "$dir/released"
"$top/scripts/clone-head.sh" "$release_clone" || { say "could not clone $top"; exit 1; }
# shellcheck disable=SC2016  # the step's own shell
beside release-checked "${check_env[@]}" CONTAINER_NETWORK=host bash -o pipefail -c '
  clone=$1 image=$2 released=$3
  tar -c -C "$clone" . | docker run --rm -i --network host "$image" bash -c "
      exec 3>&1 1>&2
      mkdir /fenola && tar -x --no-same-owner -C /fenola && cd /fenola &&
      apt-get update -qq && apt-get install -y -qq make git >/dev/null && make release &&
      tar -c -C dist/release . >&3" | tar -x -C "$released" || exit
  [[ -f $released/FenolaDrawetiSetup.exe.buildinfo ]] ||
    { echo "---- FAILED: make release on $image wrote no record (dist/release/FenolaDrawetiSetup.exe.buildinfo)"; exit 1; }
  echo "---- the record:"
  cat "$released/FenolaDrawetiSetup.exe.buildinfo"
  echo "---- made in $SECONDS s; make verify-release of it here:"
  make -C "$clone" verify-release FILE="$released/FenolaDrawetiSetup.exe"
  status=$?
  echo "---- made and checked in $SECONDS s"
  exit "$status"' release-checked "$release_clone" "$release_image" "$dir/released"

# ---- The page's command, make screenshots and make test-container, side by side -----

phase=$SECONDS
beside page-command "${check_env[@]}" bash -o pipefail -c "cd \"\$1\" && $page_command" page-command "$clone"
# make screenshots, once, in a container of Debian 13: it installs and builds
# as make test does.
beside screenshots "${check_env[@]}" CONTAINER_NETWORK=host \
  make -C "$clone" test-container IMAGE=debian:13 GOAL=screenshots
beside target "${check_env[@]}" CONTAINER_NETWORK=host make -C "$clone" test-container IMAGE=debian:13

ended page-command
expect "the command of $page passes on debian:12 as it is written there" test "$?" -eq 0
ended screenshots
expect "make test-container GOAL=screenshots passes" test "$?" -eq 0
ended target
expect "make test-container IMAGE=debian:13 passes" test "$?" -eq 0
expect "its log is in the clone's build/" test -s "$clone/build/test-container.log"
say "the three, side by side, took $(minutes $((SECONDS - phase)))"

# ---- A release made on the other Debian, checked here: ended -------------------------

ended release-checked
expect "a release made by make release on $release_image passes make verify-release here" test "$?" -eq 0
expect "... which rebuilt it in a container of $release_image" \
  grep -q "^verify-release: building HEAD .* in a fresh container of $release_image " "$dir/release-checked.log"

# ---- Ctrl-C ----------------------------------------------------------------------------

# interrupted NAME COMMAND...: COMMAND in a session of its own with SIGINT as
# a terminal gives it (not ignored, as a background job's would be), then
# SIGINT to its whole process group, as Ctrl-C sends it, once the container
# of its run runs (not the target's first, short one, named *-check);
# whether all of it ended within 20 s with status 130, and left no
# container, running or stopped, and no volume.
interrupted() {
  local name=$1 pid
  shift
  beside "$name" env --default-signal=INT "$@"
  pid=${step_pids[$name]}
  run_runs() { "$docker" ps --format '{{.Names}}' | grep -qv -- '-check$'; }
  for _ in $(seq 600); do
    run_runs && break
    running "$pid" || break
    sleep 0.2
  done
  run_runs || { say "$name: no container came"; tail -n 20 "$dir/$name.log"; return 1; }
  sleep 2  # into the container's work
  kill -INT -- "-$pid"
  local ended=0 status
  ended_within 20 "$pid" && ended=1
  kill -KILL -- "-$pid" 2>/dev/null
  ended "$name"
  status=$?
  local left
  left=$(remove_left_over)
  ((ended)) || say "$name: still running 20 s after Ctrl-C"
  ((status == 130)) || say "$name: ended with status $status, not 130"
  [[ -z $left ]] || say "$name: left behind: $left"
  ((ended && status == 130)) && [[ -z $left ]]
}
phase=$SECONDS
# The target is interrupted on debian:13 with a volume declared, as an image
# may have: the volume must go with the container.
"$docker" run --network host --name fenola-with-volume debian:13 true &&
  "$docker" commit --change 'VOLUME /var/cache/fenola' fenola-with-volume fenola-with-volume >/dev/null &&
  "$docker" rm -v fenola-with-volume >/dev/null || { say "could not make an image with a volume"; exit 1; }
expect "Ctrl-C ends the page's command within seconds, status 130, leaving no container or volume" \
  interrupted page-command-interrupted "${check_env[@]}" bash -c "cd \"\$1\" && $page_command" ctrl-c "$clone"
expect "Ctrl-C ends make test-container within seconds, status 130, leaving no container or volume" \
  interrupted target-interrupted "${check_env[@]}" CONTAINER_NETWORK=host \
  make -C "$clone" test-container IMAGE=fenola-with-volume
say "the two Ctrl-C checks took $((SECONDS - phase)) s"
