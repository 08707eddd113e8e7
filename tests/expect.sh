# shellcheck shell=bash
# The shell tests' and CI checks' one way to report a check; sourced.
#
#   expect DESCRIPTION COMMAND...  runs COMMAND: "ok: DESCRIPTION" when it
#                                  succeeds, else "FAILED: DESCRIPTION" and,
#                                  when $expect_log names a file, its last
#                                  20 lines
#   expect_summary                 "N passed, M failed"; fails when any did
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
