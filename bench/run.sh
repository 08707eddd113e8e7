#!/usr/bin/env bash
# make bench: our setup side by side with the same setup built with NSIS and
# with the floor (bench/floor.cpp: only the welcome box, built like ours), all
# run under Wine on a private X server with dialog_driver.exe answering Yes,
# then No. Prints a Markdown table and writes it to build/bench.md.
# It measures; it asserts nothing about the figures, but stops when a build
# does not do the whole job (the NSIS one must write our launcher's bytes).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${BENCH_RUNS:-7}
ours=dist/FenolaDrawetiSetup.exe
driver=build/win/testtools/dialog_driver.exe
nsis=build/bench/FenolaDrawetiSetup-nsis.exe
floor=build/win/bench/WelcomeFloor.exe
report=build/bench.md

mkdir -p build/bench
makensis -V2 -DOUTFILE="$PWD/$nsis" bench/fenola_setup.nsi
cmake --build build/win --target WelcomeFloor >/dev/null

work=$(mktemp -d -t fenola-bench-XXXXXX)  # in TMPDIR, when set
xvfb=
# Wine as the tests start it (tests/wine_harness.cpp): an environment of its
# own, with nothing of the caller's (a WINEARCH, WINESERVER or WINELOADER of
# theirs would change which Wine runs, and how), and every Wine program with
# its C heap kept off the brk area, where it could cover the address that
# every Windows process needs.
wine_environment=(env -i PATH="$PATH" HOME="$work/home" USER=bench LOGNAME=bench
  WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d LC_ALL=C.UTF-8
  XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
  XDG_CACHE_HOME="$work/home/.cache")
wine() { "${wine_environment[@]}" DISPLAY="$display" prlimit --data=0: wine "$@"; }
winepath() { "${wine_environment[@]}" DISPLAY="$display" prlimit --data=0: winepath "$@"; }
wineserver() { "${wine_environment[@]}" wineserver "$@"; }
display=
# Debian's Wine names the folder it makes in /tmp for the prefix's server in
# the prefix's file "wineserver", and leaves it there (no TMPDIR is given:
# Debian 13's Wine aborts when one is set).
remove_server_folder() {
  local name
  name=$(cat "$work/prefix/wineserver" 2>/dev/null) || return 0
  [[ $name =~ ^wine-[A-Za-z0-9]+$ && -d /tmp/$name && ! -L /tmp/$name && -O /tmp/$name ]] &&
    rm -rf -- "/tmp/$name"
  return 0
}
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  remove_server_folder
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
display=":$(cat "$work/display")"
mkdir -p "$work/home"
wine wineboot -i >"$work/wineboot.log" 2>&1
# Without a window manager Wine waits 2 s for each closed window unless unmanaged.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
wineserver -w
wineserver -p  # one warm server for every run, as on a running Windows

profile=
for local_appdata in "$work"/prefix/drive_c/users/*/AppData/Local; do
  [[ $local_appdata == */users/Public/* ]] || { profile=${local_appdata%/AppData/Local}; break; }
done

field() {  # field NAME LINE
  sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" <<<"$2"
}
median() {
  sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}

# The part of a box's line that tells what the box shows.
box_shown() { sed 's/,"pressed":.*//' <<<"$1"; }

# measure NAME EXE ANSWERS: one run, appending "welcome install peak" to
# $work/NAME; install is "-" for the floor, which has no completion box.
measure() {
  local name=$1 exe=$2 answers=$3 out=$work/driver.jsonl
  rm -rf "$profile/AppData/Local/FenolaDraweti" "$profile"/Desktop/*.lnk \
    "$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Fenola Draweti.lnk" "$out"
  wine "$driver" --out "$(winepath -w "$out" 2>/dev/null)" --program "$(basename "$exe")" \
    --answers "$answers" --poll-ms 2 --timeout-ms 60000 >"$work/driver.log" 2>&1 &
  local driver_pid=$!
  for _ in $(seq 300); do [[ -e $out ]] && break; sleep 0.02; done  # the driver is watching
  local started
  started=$(date +%s%3N)
  wine "$exe" >/dev/null 2>&1 &
  local setup_pid=$!
  local driver_status=0
  wait "$driver_pid" || driver_status=$?
  # Only a run that did the whole job counts. A program the driver gave up on
  # may still be waiting for an answer: leaving ends it with the prefix.
  ((driver_status == 0)) || { echo "bench: the driver failed ($driver_status) on $name" >&2; cat "$out" "$work/driver.log" >&2; exit 1; }
  wait "$setup_pid" || true
  local welcome completion
  welcome=$(sed -n 1p "$out")
  if [[ $name == floor ]]; then  # its one box must be the setup's welcome box, to the letter
    [[ $(box_shown "$welcome") == "$(box_shown "$(cat "$work/welcome_box")")" ]] ||
      { echo "bench: $name does not show the setup's welcome box" >&2; cat "$out" >&2; exit 1; }
    echo "$(($(field seen_ms "$welcome") - started)) - $(field peak_working_set "$welcome")" >>"$work/$name"
    return
  fi
  completion=$(sed -n 2p "$out")
  [[ -n $completion ]] || { echo "bench: $name did not reach its completion box" >&2; cat "$out" >&2; exit 1; }
  local made
  for made in "$profile/AppData/Local/FenolaDraweti/run_fenola_draweti.bat" "$profile/Desktop/Fenola Draweti.lnk" \
    "$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Fenola Draweti.lnk"; do
    [[ -f $made ]] || { echo "bench: $name did not create $made" >&2; exit 1; }
  done
  # The NSIS build carries its own copy of the launcher's text: it must write
  # the very bytes ours does, or the two are not doing the same job.
  local launcher=$profile/AppData/Local/FenolaDraweti/run_fenola_draweti.bat
  [[ $name == ours ]] && cp "$launcher" "$work/launcher_ours"
  if [[ $name == nsis ]] && ! cmp -s "$work/launcher_ours" "$launcher"; then
    echo "bench: $name wrote another launcher than ours:" >&2
    diff <(od -c "$work/launcher_ours") <(od -c "$launcher") >&2 || true
    exit 1
  fi
  [[ $name == ours ]] && echo "$welcome" >"$work/welcome_box"
  echo "$(($(field seen_ms "$welcome") - started)) $(($(field seen_ms "$completion") - $(field answered_ms "$welcome"))) $(field peak_working_set "$completion")" >>"$work/$name"
}

measure_round() {
  measure ours "$ours" yes,no
  measure nsis "$nsis" yes,no
  measure floor "$floor" yes
}

measure_round  # a first run of each warms the caches, and is not counted
rm -f "$work/ours" "$work/nsis" "$work/floor"
for _ in $(seq "$runs"); do
  measure_round
done

column_median() { awk "{print \$$2}" "$work/$1" | median; }
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -f | paste -sd ' ' | sed 's/ /, /g'; }
ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }
kib() { awk "BEGIN {printf \"%.1f KiB\", $1 / 1024}"; }

ours_welcome=$(column_median ours 1) nsis_welcome=$(column_median nsis 1) floor_welcome=$(column_median floor 1)
ours_install=$(column_median ours 2) nsis_install=$(column_median nsis 2)
ours_peak=$(column_median ours 3) nsis_peak=$(column_median nsis 3) floor_peak=$(column_median floor 3)
ours_size=$(stat -c %s "$ours") nsis_size=$(stat -c %s "$nsis") floor_size=$(stat -c %s "$floor")

{
  echo "# FenolaDrawetiSetup.exe beside the same setup built with NSIS $(makensis -VERSION) and the floor"
  echo
  echo "Under $(wine --version) on Xvfb, $(nproc) cores; medians of $runs runs each. The floor is a program"
  echo "built like ours that only shows the same welcome box and exits: the fastest first window and the"
  echo "smallest program that can show that box. The peak working set is the process's own figure as"
  echo "Wine reports it, Wine's libraries included."
  echo
  echo "| | FenolaDrawetiSetup.exe | NSIS | floor | ours / NSIS | ours / floor |"
  echo "|---|---|---|---|---|---|"
  echo "| .exe size | $(kib "$ours_size") | $(kib "$nsis_size") | $(kib "$floor_size") | $(ratio "$ours_size" "$nsis_size") | $(ratio "$ours_size" "$floor_size") |"
  echo "| imported DLLs | $(imports "$ours") | $(imports "$nsis") | $(imports "$floor") | | |"
  echo "| process start to welcome box | $ours_welcome ms | $nsis_welcome ms | $floor_welcome ms | $(ratio "$ours_welcome" "$nsis_welcome") | $(ratio "$ours_welcome" "$floor_welcome") |"
  echo "| Yes to completion box | $ours_install ms | $nsis_install ms | – | $(ratio "$ours_install" "$nsis_install") | – |"
  echo "| peak working set | $(kib "$ours_peak") | $(kib "$nsis_peak") | $(kib "$floor_peak") | $(ratio "$ours_peak" "$nsis_peak") | $(ratio "$ours_peak" "$floor_peak") |"
} | tee "$report"
echo
echo "Written to $report"
