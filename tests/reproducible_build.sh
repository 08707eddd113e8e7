#!/usr/bin/env bash
# Two clean builds of the Windows program from copies of the same source in
# different folders must give the same bytes: nothing of the time or place
# of a build may end up in the file.
set -euo pipefail
source_dir=$1
# shellcheck source=SCRIPTDIR/expect.sh
source "$source_dir/tests/expect.sh"
make_work_dir

for copy in first second-copy; do
  mkdir -p "$work/$copy/src"
  (cd "$source_dir" && tar --exclude=./build --exclude=./dist --exclude=./.git -cf - .) | tar -xf - -C "$work/$copy/src"
  cmake -S "$work/$copy/src" -B "$work/$copy/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$work/$copy/src/cmake/mingw-w64-x86_64.cmake" -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$work/$copy/build" --target FenolaDrawetiSetup >/dev/null
  sleep 1  # a different clock for the second build
done

expect "two builds in different folders give the same bytes" \
  cmp "$work/first/build/FenolaDrawetiSetup.exe" "$work/second-copy/build/FenolaDrawetiSetup.exe"
expect_summary
