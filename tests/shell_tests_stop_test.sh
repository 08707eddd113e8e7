#!/usr/bin/env bash
# The shell tests write and remove their fixtures under a folder of their own:
# each must stop at once when that folder cannot be made, never go on with an
# empty path and act under / instead. Each runs here with a TMPDIR that does
# not exist, as a user that cannot write to / (nobody, when run as root), so
# that one that went on would still harm nothing; it runs from a copy of the
# tests, which nobody can read wherever the checkout is.
set -uo pipefail
source_dir=$1
# shellcheck source=SCRIPTDIR/expect.sh
source "$source_dir/tests/expect.sh"
make_work_dir
set -e
chmod 0755 "$work"
mkdir -p "$work/src/tests"
cp "$source_dir"/tests/*.sh "$work/src/tests/"
chmod -R a+rX "$work/src"
set +e

as_user=()
((EUID == 0)) && as_user=(as_nobody)
if ! "${as_user[@]}" test -r "$work/src/tests/expect.sh"; then
  echo "skipped: nobody cannot reach $work (a TMPDIR inside a private home?)"
  expect_summary
  exit
fi

stops_at_once() {  # stops_at_once TEST
  local out status
  out=$("${as_user[@]}" env TMPDIR=/nonexistent/tmp timeout 60 \
    bash "$work/src/tests/$1" "$work/src" 2>/dev/null)
  status=$?
  [[ $status != 0 && $status != 124 && $out == "FAILED: could not make a directory for the test's files" ]] ||
    { echo "  got (status $status): $out"; return 1; }
}
for test in container_target_test.sh install_deps_test.sh release_signing_test.sh \
  reproducible_build.sh verify_release_test.sh docs_test.sh shell_tests_stop_test.sh wine_example_test.sh; do
  expect "$test stops at once when it cannot make its folder" stops_at_once "$test"
done
expect_summary
