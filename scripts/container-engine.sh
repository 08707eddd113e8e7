# shellcheck shell=bash disable=SC2034  # what it sets is for the scripts that source it
# Which container engine the project's container commands use, and how:
# sourced by the container target and by the check of a release.
#
#   pick_engine     sets engine (an array: the command and its own words,
#                   such as `sudo docker` or `podman --remote`) and
#                   engine_name (`docker`), from CONTAINER_ENGINE, else
#                   docker, else podman; when none will do, sets
#                   engine_refusal to the reason and fails
#   network_option  sets network_option: none, for the engine's default
#                   network, or `--network=NAME` for CONTAINER_NETWORK; a
#                   name that could be read as more than a network fails,
#                   with the reason in engine_refusal
#   network_refusal ERROR
#                   when ERROR, what the engine said as a container did not
#                   start, says that the network could not be set up, sets
#                   engine_refusal to one line that names CONTAINER_NETWORK;
#                   fails otherwise
#   network_in_use  prints how a refusal names the network the containers get

pick_engine() {
  engine=() engine_name="" engine_refusal=""
  if [[ -n ${CONTAINER_ENGINE:-} ]]; then
    # Words, not a shell line: nothing in it is expanded or run but the
    # command it names.
    read -r -a engine <<<"$CONTAINER_ENGINE"
    if ((${#engine[@]} == 0)) || ! command -v -- "${engine[0]}" >/dev/null; then
      engine_refusal="CONTAINER_ENGINE is '$CONTAINER_ENGINE', whose first word is no command here"
      return 1
    fi
  elif command -v docker >/dev/null; then
    engine=(docker)
  elif command -v podman >/dev/null; then
    engine=(podman)
  else
    engine_refusal="neither docker nor podman is here: install one, or name another engine in CONTAINER_ENGINE"
    return 1
  fi
  # The engine itself, past `sudo` and its options: the first word that
  # names docker or podman, else the command.
  local word
  engine_name=${engine[0]##*/}
  for word in "${engine[@]}"; do
    if [[ ${word##*/} == docker || ${word##*/} == podman ]]; then
      engine_name=${word##*/}
      break
    fi
  done
  return 0
}

network_option() {
  network_option=()
  [[ -n ${CONTAINER_NETWORK:-} ]] || return 0
  if [[ $CONTAINER_NETWORK == -* || $CONTAINER_NETWORK =~ [[:space:]] ]]; then
    engine_refusal="CONTAINER_NETWORK is ${CONTAINER_NETWORK@Q}, which is no network's name"
    return 1
  fi
  network_option=("--network=$CONTAINER_NETWORK")
}

# What the engines say when a container's network cannot be set up: Docker
# asked for a network that its daemon lacks ("network NAME not found"),
# rootless Podman whose slirp4netns or pasta cannot open /dev/net/tun, and
# the network plugins' own failures.
network_refusal() {
  local said
  said=$(grep -m1 -Ei 'network [^ ]+ not found|slirp4netns|pasta|/dev/net/tun|netavark|CNI network' <<<"$1") ||
    return 1
  said=${said%%\\n*}  # Podman quotes the helper's whole output on one line, its lines joined by \n
  engine_refusal="$(network_in_use) cannot be used here ($said): name another in CONTAINER_NETWORK, such as CONTAINER_NETWORK=host"
}

# network_in_use: how a refusal names the network that the containers get.
network_in_use() {
  if [[ -n ${CONTAINER_NETWORK:-} ]]; then
    echo "the network $CONTAINER_NETWORK (CONTAINER_NETWORK)"
  else
    echo "$engine_name's default network"
  fi
}
