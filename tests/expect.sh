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
#   as_nobody COMMAND...           COMMAND as the user nobody (run as root)
#   readable_by_nobody PATH...     prints each PATH that nobody can list (a
#                                  folder) or read (a file)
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

as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
readable_by_nobody() {
  local path
  for path; do
    if [[ -d $path ]]; then
      as_nobody ls -- "$path" >/dev/null 2>&1 && echo "$path"
    else
      as_nobody cat -- "$path" >/dev/null 2>&1 && echo "$path"
    fi
  done
  return 0
}
