# shellcheck shell=bash
# The shell tests' and CI checks' one way to report a check, and the tests'
# one way to make a directory of their own; sourced.
#
#   expect DESCRIPTION COMMAND...  runs COMMAND: "ok: DESCRIPTION" when it
#                                  succeeds, else "FAILED: DESCRIPTION" and,
#                                  when $expect_log names a file, its last
#                                  20 lines
#   expect_summary                 "N passed, M failed"; fails when any did
#   make_work_dir                  $work, below
passed=0 failed=0
expect_log=
expect() {
  local description=$1
  shift
  if "$@"; then
    echo "ok: $description"
    passed=$((passed + 1))
  else
    echo "FAILED: $description"
    failed=$((failed + 1))
    [[ -z $expect_log || ! -f $expect_log ]] || tail -n 20 "$expect_log"
  fi
}
expect_summary() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
}

# make_work_dir: $work, a new directory for the test's files, removed when
# the test ends. The test stops when it cannot be made: its fixtures are
# written and removed under $work, which must never be empty.
make_work_dir() {
  work=$(mktemp -d) && [[ $work == /?* && -d $work ]] ||
    { echo "FAILED: could not make a directory for the test's files"; exit 1; }
  trap 'rm -rf "$work"' EXIT
}
