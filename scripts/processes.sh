# shellcheck shell=bash
# Whether processes still run: the container scripts' one way to ask; sourced.
#
#   running PID                  whether PID runs; a child that has ended but
#                                is not yet waited for does not
#   ended_within SECONDS PID...  whether every PID has ended within SECONDS
#
# Both read /proc rather than run ps, so that a look costs no process.

running() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null && [[ ! ${stat##*) } =~ ^[ZX] ]]
}

# It looks every fiftieth of a second: a process that is told to end
# mostly ends within the first few.
ended_within() {
  local tries=$(($1 * 50)) pid alive
  shift
  while :; do
    alive=0
    for pid; do running "$pid" && alive=1; done
    ((alive)) || return 0
    ((tries-- > 0)) || return 1
    sleep 0.02
  done
}
