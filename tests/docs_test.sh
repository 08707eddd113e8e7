#!/usr/bin/env bash
# The README and docs/ name only make targets, repository paths, tests and
# pictures that exist (tests/check_docs.sh); and that check, fed small
# fixtures, finds each kind of broken reference at its line and lets pass what
# is no reference at all. The README stays at most 1,500 words of prose.
#
#   docs_test.sh SOURCE_DIR BUILD_DIR GTEST_PROGRAM...
set -uo pipefail
source_dir=$1
shift
check_arguments=("$@")
# shellcheck source=SCRIPTDIR/expect.sh
source "$source_dir/tests/expect.sh"
make_work_dir
expect_log=$work/said

# run_check [DOC...]: the check, on the docs when none is given; what it
# printed is in $expect_log.
run_check() {
  "$source_dir/tests/check_docs.sh" "$source_dir" "${check_arguments[@]}" -- "$@" >"$expect_log" 2>&1
}
# fixture PLACE TEXT: the check on TEXT (\n starts a new line) read as PLACE.
fixture() {
  printf '%s\n' "${2//\\n/$'\n'}" >"$work/doc.md"
  run_check "$1=$work/doc.md"
}
reports() {  # reports PLACE TEXT FINDING: the check fails, saying FINDING
  ! fixture "$1" "$2" && grep -qxF -- "$3" "$expect_log"
}

expect "the README and every page under docs/ name only what exists" run_check

# The README is a two-minute read: at most 1,500 words of prose. Code blocks
# (indented or fenced) and pictures are not read as prose.
prose_words() {  # prose_words FILE
  awk '/^ *(```|~~~)/ { fenced = !fenced; next }
    !fenced && !/^(    |\t)/ && !/^!\[/' "$1" | wc -w
}
short_enough() {  # short_enough FILE
  local words
  words=$(prose_words "$1")
  echo "$1: $words words of prose"
  ((words <= 1500))
}
expect "the README is at most 1,500 words of prose" short_enough "$source_dir/README.md"
# 1,500 words of prose pass whatever code comes with them; one more does not.
words() { yes word | head -n "$1" | tr '\n' ' '; }
# shellcheck disable=SC2016  # the backticks are the fence of a code block
printf '%s\n\n    %s\n\n```\n%s\n```\n![%s](welcome.png)\n' "$(words 1500)" "$(words 50)" "$(words 50)" "$(words 5)" >"$work/long.md"
expect "1,500 words of prose beside code and a picture pass" short_enough "$work/long.md"
printf 'more\n' >>"$work/long.md"
too_long() { ! short_enough "$1"; }
expect "1,501 words of prose do not" too_long "$work/long.md"

# Each row: what it shows|the doc it plays|its text|what the check must say,
# or nothing when the text must pass.
while IFS='|' read -r description place text finding; do
  if [[ -z $finding ]]; then
    expect "$description" fixture "$place" "$text"
  else
    expect "$description" reports "$place" "$text" "$finding"
  fi
done <<'EOF'
make: a target the Makefile lacks, at its line|docs/fixture.md|Run `make test`, then\n`make frobnicate`.|docs/fixture.md:2: no make target "frobnicate" in the Makefile
make: after && and past options, in a code block|README.md|Like this:\n\n    apt-get install -y make && make -C /src -j 2 test frobnicate|README.md:3: no make target "frobnicate" in the Makefile
make: a code span over two lines, at its first|docs/fixture.md|Then `CI=true make\nfrobnicate` as yourself.|docs/fixture.md:1: no make target "frobnicate" in the Makefile
make: in a fenced block|docs/fixture.md|Then:\n\n```sh\nsudo make frobnicate\n```\n\nand `make test`.|docs/fixture.md:4: no make target "frobnicate" in the Makefile
path: a file the repository lacks|docs/fixture.md|See `scripts/frobnicate.sh`.|docs/fixture.md:1: no "scripts/frobnicate.sh" in the repository
path: a wildcard that matches nothing|docs/fixture.md|All of `tests/*.frob`.|docs/fixture.md:1: no "tests/*.frob" in the repository
path: a link, taken from the doc's own folder|docs/fixture.md|The [Makefile](Makefile).|docs/fixture.md:1: link "Makefile" (docs/Makefile) leads nowhere
path: a link to a heading the page lacks|docs/fixture.md|See [the facts](wine.md#frobnicated-facts).|docs/fixture.md:1: no heading "#frobnicated-facts" in docs/wine.md
path: a link defined apart from its text|docs/fixture.md|See [the script][s].\n\n[s]: ../scripts/frobnicate.sh|docs/fixture.md:3: link "../scripts/frobnicate.sh" (docs/../scripts/frobnicate.sh) leads nowhere
test: a ctest -R that matches no entry|README.md|`ctest --test-dir build/host -R 'Frob.*Wine'`|README.md:1: no CTest entry matches "ctest -R Frob.*Wine"
test: a pattern of a GoogleTest filter that matches nothing|README.md|`--gtest_filter='SetupRun.*:LauncherScript.Frob*-SetupRun.Com*'`|README.md:1: no test matches "LauncherScript.Frob*" of the GoogleTest filter "SetupRun.*:LauncherScript.Frob*-SetupRun.Com*"
test: a table row that is gone|docs/fixture.md|Row `Cases/LauncherUnderWine.StartsAWorkingPythonOrTellsTheUser/Frob`.|docs/fixture.md:1: no test "Cases/LauncherUnderWine.StartsAWorkingPythonOrTellsTheUser/Frob" (neither a CTest entry nor a GoogleTest test)
test: a CTest entry that is gone|docs/fixture.md|The entry `install_step_frobnicated`.|docs/fixture.md:1: no CTest entry "install_step_frobnicated"
picture: missing beside the page|docs/fixture.md|![A box](frobnicate.png)|docs/fixture.md:1: picture "frobnicate.png" (docs/frobnicate.png) is missing
picture: a link from the README taken from the README's folder|README.md|![The welcome box](welcome.png)|README.md:1: picture "welcome.png" (welcome.png) is missing
what exists, named each way it may be|docs/fixture.md|`make -C /fenola test`, `CI=true make test`, `sudo make run clean`;\n`ctest --test-dir build/host -R setup_under_wine`, `GTEST_FILTER='Cases/LauncherUnderWine.*'`,\n`--gtest_filter=SetupRun.*-SetupRun.Com*`, `SetupRun.DecliningTheWelcomeLeavesNothingBehind`,\n`Paths/ShellLinkFileTable.LayoutAddsUp/Plain`, `install_step_without_root`;\n`tests/*.cpp`, `scripts/`, `.ci/run`, [the Makefile](../Makefile),\n[the pictures](wine.md#the-pictures), ![welcome](welcome.png).|
what is no reference passes|docs/fixture.md|`build/test-container.log`, `dist/release/FenolaDrawetiSetup.exe`, `%LOCALAPPDATA%\FenolaDraweti`,\n`/var/tmp/fenola-container.XXXXXXXX/`, `C:\FenolaDraweti\FenolaDraweti`, `$XDG_DATA_HOME/x/drive_c`,\n`Fenola Draweti.lnk`, `sys.version_info`, [a site](https://example.org/a.png);\nin prose, make frobnicate and scripts/frobnicate.sh;\n\n    then run make again as yourself|
EOF
expect_summary
