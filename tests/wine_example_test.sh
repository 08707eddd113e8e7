#!/usr/bin/env bash
# The example of docs/wine.md's "Trying the .exe under Wine", run as the page
# gives it, from the checkout, with no display: it must print what the page
# says it prints (`exit 0`, one JSON line per box, with its caption and the
# button pressed, the Desktop's shortcut in $HOME or the prefix, the launcher
# and the Start menu's shortcut in the prefix) and leave nothing behind, neither a process
# nor its folder. It needs what a `make test` builds: the .exe and the dialog
# driver.
set -uo pipefail
source_dir=$1
page=$source_dir/docs/wine.md
# shellcheck source=SCRIPTDIR/expect.sh
source "$source_dir/tests/expect.sh"
make_work_dir

# shellcheck source=SCRIPTDIR/page-block.sh
source "$source_dir/tests/page-block.sh"
example=$(page_block "$page" "Trying the .exe under Wine")

# Every process the example starts carries this mark in its environment, so
# that one it leaves running is seen, and ended.
mark=FENOLA_WINE_EXAMPLE_RUN=$work
marked_processes() {
  grep -lzxsF -- "$mark" /proc/[0-9]*/environ | sed 's|^/proc/\([0-9]*\)/environ$|\1|'
  return 0
}
# Ends what a run left, with its Wine server, and removes its folders: the
# prefix's scratch folder and the server's folder in /tmp.
end_what_is_left() {
  local pids prefix server
  mapfile -t pids < <(marked_processes)
  ((${#pids[@]} > 0)) || return 0
  prefix=$(grep -zs '^WINEPREFIX=' "/proc/${pids[0]}/environ" | tr -d '\0')
  prefix=${prefix#WINEPREFIX=}
  [[ $prefix == /tmp/tmp.*/prefix ]] || prefix=
  [[ -z $prefix ]] || WINEPREFIX=$prefix timeout 30 wineserver -k 2>/dev/null
  kill -KILL "${pids[@]}" 2>/dev/null
  [[ -z $prefix ]] && return
  server=$(cat "$prefix/wineserver" 2>/dev/null)
  [[ $server =~ ^wine-[[:alnum:]]+$ ]] && rm -rf "/tmp/$server"
  rm -rf "${prefix%/prefix}"
}

# No display, as on a server, and no TMPDIR, which the page warns against. A
# run whose driver waits in vain gives up after the driver's 120 s; past
# twice that, the run is stopped.
(cd "$source_dir" && exec env -u DISPLAY -u TMPDIR "$mark" timeout -k 10 240 bash -c "$example") >"$work/printed" 2>&1
status=$?
# What is still running 10 s after the end is left behind.
left=$(for _ in $(seq 50); do [[ -z $(marked_processes) ]] && break; sleep 0.2; done; marked_processes)
end_what_is_left

expect "the page has the example" test -n "$example"
expect "the example ends by itself, with status 0" test "$status" = 0
expect "it prints \"exit 0\": the setup's status" grep -qx 'exit 0' "$work/printed"
grep '^{"caption":' "$work/printed" >"$work/boxes"
expect "it prints one JSON line for each of the two boxes" test "$(wc -l <"$work/boxes")" = 2
expect "the first is the welcome box, answered Yes" \
  grep -q '^{"caption":"Setup Fenola Draweti - Dirgama Lestra",.*,"pressed":"yes",' <(sed -n 1p "$work/boxes")
expect "the second is the completion box, answered No" \
  grep -q '^{"caption":"Instalasi Sukses - Fenola Draweti",.*,"pressed":"no",' <(sed -n 2p "$work/boxes")
# Wine 8 links the profile's Desktop to $HOME; Wine 10 keeps it in the prefix.
expect "it finds the Desktop's shortcut, in \$HOME or in the prefix" \
  grep -Eq '/home/Fenola Draweti\.lnk$|/prefix/drive_c/users/[^/]*/Desktop/Fenola Draweti\.lnk$' "$work/printed"
expect "it finds the launcher in the prefix" \
  grep -q '/prefix/drive_c/users/[^/]*/AppData/Local/FenolaDraweti/run_fenola_draweti\.bat$' "$work/printed"
expect "it finds the Start menu's shortcut in the prefix" \
  grep -q '/prefix/drive_c/users/[^/]*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Fenola Draweti\.lnk$' \
  "$work/printed"
expect "it leaves no process running" test -z "$left"
# Its folder, as the paths it found name it.
scratch=$(sed -n 's|^\(/tmp/tmp\.[[:alnum:]]*\)/prefix/drive_c/.*|\1|p' "$work/printed" | head -1)
[[ -z $scratch ]] || expect "it removes its folder" test ! -e "$scratch"
((failed == 0)) || { echo "--- what the example printed (status $status):"; cat "$work/printed"; }
expect_summary
