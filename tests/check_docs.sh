#!/usr/bin/env bash
# Fails when the README or a page under docs/ names something that is not
# there: a make target, a repository path, a test, a picture. Each finding is
# printed as FILE:LINE: what is missing.
#
#   check_docs.sh SOURCE_DIR BUILD_DIR GTEST_PROGRAM... [-- DOC...]
#
# BUILD_DIR is a configured build with the tests on, whose `ctest -N` lists the
# CTest entries; each GTEST_PROGRAM lists its tests with --gtest_list_tests.
# Names are taken from what CTest and the built programs know rather than read
# from the sources, since a table row's name is made when the program runs.
# DOC is a file under SOURCE_DIR (default: README.md and docs/*.md), or
# PLACE=FILE to read FILE as if it were PLACE (the tests' fixtures).
#
# Only code (`spans`, indented or fenced blocks) and link targets are read;
# prose is not, so a doc names something checkably by writing it as code:
#   make target  a `make` at the start of a command (after &&, ;, |, sudo or
#                VAR=value words too); its words, past options such as -C DIR,
#                must be targets of the Makefile
#   path         a code word with a / whose first part is a top-level entry of
#                the repository, taken from the repository's root (build/ and
#                dist/ are not entries: make writes them; %LOCALAPPDATA%\x,
#                C:\x and /var/tmp/x name no repository file); or a link
#                target, taken from the doc's own folder, as a browser does,
#                and its #heading, when it has one. Wildcards must match
#                something
#   test         the regular expression of `ctest -R`, each pattern of
#                --gtest_filter= or GTEST_FILTER=, a code word shaped as a
#                GoogleTest name (Suite.Test, Prefix/Suite.Test/Row, with *),
#                and a code word of three or more lower-case words joined by _
#                (the form of this project's other CTest entries)
#   picture      a link target ending in .png, .jpg, .gif or .svg
set -uo pipefail
source_dir=$1 build_dir=$2
shift 2
programs=()
while (($#)) && [[ $1 != -- ]]; do programs+=("$1"); shift; done
(($#)) && shift
docs=("$@")
if ((${#docs[@]} == 0)); then
  docs=(README.md)
  shopt -s nullglob
  for page in "$source_dir"/docs/*.md; do docs+=("docs/${page##*/}"); done
  shopt -u nullglob
fi

problems=0
counted_targets=0 counted_paths=0 counted_tests=0 counted_pictures=0
report() { echo "$place:$line: $*"; problems=$((problems + 1)); }

# ---- What exists --------------------------------------------------------------

mapfile -t targets < <(awk -F: '/^[A-Za-z0-9_.-][A-Za-z0-9_. -]*:([^=]|$)/ {
  n = split($1, names, " "); for (i = 1; i <= n; i++) if (names[i] !~ /^\./) print names[i] }' \
  "$source_dir/Makefile")
declare -A is_target=()
for target in "${targets[@]}"; do is_target[$target]=1; done

declare -A is_top=()
for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
  [[ -e $entry ]] || continue
  name=${entry##*/}
  [[ $name == build || $name == dist || $name == .git ]] || is_top[$name]=1
done

# CTest may list a GoogleTest table row with a "  # GetParam() = ..." comment
# in its name; the programs' own lists give the bare name that a doc uses.
if ! ctest_list=$(cd "$build_dir" && ctest -N); then
  echo "check_docs: ctest -N failed in $build_dir" >&2
  exit 2
fi
mapfile -t ctest_names < <(sed -n 's/^ *Test *#[0-9]*: //p' <<<"$ctest_list")
declare -A is_ctest=()
for name in "${ctest_names[@]}"; do is_ctest[$name]=1; done
test_names=("${ctest_names[@]}")
for program in "${programs[@]}"; do
  if ! listed=$("$program" --gtest_list_tests); then
    echo "check_docs: $program --gtest_list_tests failed" >&2
    exit 2
  fi
  mapfile -t -O "${#test_names[@]}" test_names < <(awk '
    /^[^ ]/ { suite = $1; next }
    /^  [^ ]/ { print suite $1 }' <<<"$listed")
done
if ((${#ctest_names[@]} == 0)); then
  echo "check_docs: $build_dir lists no CTest entries; configure it with the tests on" >&2
  exit 2
fi

# ---- Checks -------------------------------------------------------------------

# names_a_test PATTERN: some test's name matches PATTERN, a GoogleTest
# pattern (* and ?).
names_a_test() {
  local name
  for name in "${test_names[@]}"; do
    # shellcheck disable=SC2053  # the pattern is meant to match as one
    [[ $name == $1 ]] && return 0
  done
  return 1
}

check_path() {  # check_path WORD: from the repository's root
  counted_paths=$((counted_paths + 1))
  compgen -G "$source_dir/$1" >/dev/null || report "no \"$1\" in the repository"
}

check_test() {  # check_test WORD
  counted_tests=$((counted_tests + 1))
  names_a_test "$1" || report "no test \"$1\" (neither a CTest entry nor a GoogleTest test)"
}

check_filter() {  # check_filter FILTER: the part before a "-" excludes nothing
  local pattern patterns
  IFS=: read -r -a patterns <<<"${1%%-*}"
  for pattern in "${patterns[@]}"; do
    counted_tests=$((counted_tests + 1))
    [[ -z $pattern ]] || names_a_test "$pattern" ||
      report "no test matches \"$pattern\" of the GoogleTest filter \"$1\""
  done
}

check_ctest_regex() {  # check_ctest_regex REGEX
  counted_tests=$((counted_tests + 1))
  printf '%s\n' "${ctest_names[@]}" | grep -Eq -- "$1" ||
    report "no CTest entry matches \"ctest -R $1\""
}

# check_code TEXT: a code span, or one line of a code block.
check_code() {
  local text=$1 word bare first in_make=0 skip=0 at_start=1 after_ctest=0 want_regex=0
  text=${text//'&&'/' && '}  # quoted: bash 5.2 puts the match in for a bare &
  text=${text//'||'/' || '}
  text=${text//';'/' ; '}
  local words
  read -r -a words <<<"$text"
  for word in "${words[@]}"; do
    bare=$word
    while [[ $bare == [\(\"\']* ]]; do bare=${bare:1}; done
    while [[ $bare == *[\)\"\'.,:] ]]; do bare=${bare%?}; done
    case $bare in
      --gtest_filter=* | GTEST_FILTER=*)
        value=${bare#*=}
        value=${value#[\"\']}
        check_filter "${value%[\"\']}"
        ;;
    esac
    if ((want_regex)); then
      want_regex=0
      check_ctest_regex "$bare"
    elif ((after_ctest)) && [[ $bare == -R || $bare == --tests-regex ]]; then
      want_regex=1
    fi
    if ((in_make)); then
      if ((skip)); then
        skip=0
      elif [[ $bare == -[CfjIoW] || $bare == --directory || $bare == --file ]]; then
        skip=1
      elif [[ $bare == -* || $bare == *=* ]]; then
        :
      elif [[ $bare =~ ^[A-Za-z0-9_.-]+$ ]]; then
        counted_targets=$((counted_targets + 1))
        [[ -n ${is_target[$bare]:-} ]] || report "no make target \"$bare\" in the Makefile"
      else
        in_make=0
      fi
    fi
    case $word in
      '&&' | '||' | ';' | '|' | '$' | sudo | then | do) in_make=0 after_ctest=0 at_start=1; continue ;;
    esac
    if ((at_start)) && [[ $bare == make ]]; then
      in_make=1
    elif ((at_start)) && [[ $bare == ctest ]]; then
      after_ctest=1
    fi
    [[ $bare =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || at_start=0

    if [[ $bare =~ ^([A-Za-z0-9_]+/)?[A-Z][A-Za-z0-9_]*\.[A-Z*][A-Za-z0-9_*]*(/[A-Za-z0-9_*]+)?$ ]]; then
      check_test "$bare"
    elif [[ $bare =~ ^[a-z][a-z0-9]*(_[a-z0-9]+){2,}$ ]]; then
      counted_tests=$((counted_tests + 1))
      [[ -n ${is_ctest[$bare]:-} ]] || report "no CTest entry \"$bare\""
    elif [[ $bare == */* && $bare != *://* ]]; then
      first=${bare%%/*}
      [[ -n $first && -n ${is_top[$first]:-} ]] && check_path "$bare"
    fi
  done
}

# headings_of FILE: the anchors of its headings, as GitHub makes them.
headings_of() {
  awk '/^#+ / { h = tolower($0); sub(/^#+ +/, "", h); gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h); print h }' "$1"
}

# check_link TARGET: from the doc's own folder; a #heading after a page, or
# alone for the doc itself, must be one of that page's headings.
check_link() {
  local target=${1%%#*} anchor='' folder path page
  [[ $1 == *#* ]] && anchor=${1#*#}
  [[ $target == *:* ]] && return  # a URL, mailto:
  folder=$(dirname "$place")
  path=$target
  [[ $folder == . ]] || path=$folder/$target
  if [[ -z $target ]]; then
    path=$place page=$file
  elif [[ $target == *.png || $target == *.jpg || $target == *.gif || $target == *.svg ]]; then
    counted_pictures=$((counted_pictures + 1))
    [[ -f $source_dir/$path ]] || report "picture \"$target\" ($path) is missing"
    return
  else
    counted_paths=$((counted_paths + 1))
    [[ -e $source_dir/$path ]] || { report "link \"$target\" ($path) leads nowhere"; return; }
    page=$source_dir/$path
  fi
  [[ -z $anchor ]] || headings_of "$page" | grep -qxF -- "$anchor" ||
    report "no heading \"#$anchor\" in $path"
}

# The doc's code and link targets, one per line: LINE, "code" or "link", TEXT.
# A code span may run over lines (it counts from its first); an indented
# block starts after a blank line.
read_doc() {
  awk '
    function emit(at, kind, text) { gsub(/\t/, " ", text); print at "\t" kind "\t" text }
    fence != "" {
      if ($0 ~ "^ *" fence) fence = ""; else emit(NR, "code", $0)
      next
    }
    match($0, /^ *(```+|~~~+)/) {
      fence = substr($0, RSTART, RLENGTH); sub(/^ */, "", fence); ticks = 0; next
    }
    /^[ \t]*$/ { blank = 1; block = 0; ticks = 0; next }
    (blank || block) && /^(    |\t)/ && !ticks { block = 1; blank = 0; emit(NR, "code", $0); next }
    {
      blank = 0; block = 0; prose = ""; rest = $0
      if (!ticks && match(rest, /^ ? ? ?\[[^]]+\]:[ \t]*[^ \t]+/)) {
        sub(/^ ? ? ?\[[^]]+\]:[ \t]*/, "", rest); sub(/[ \t].*/, "", rest)
        emit(NR, "link", rest); next
      }
      while (rest != "") {
        if (!match(rest, /`+/)) {
          if (ticks) text = text rest; else prose = prose rest
          break
        }
        before = substr(rest, 1, RSTART - 1); run = RLENGTH
        rest = substr(rest, RSTART + RLENGTH)
        if (!ticks) { prose = prose before; ticks = run; text = ""; from = NR }
        else if (run == ticks) { emit(from, "code", text before); ticks = 0 }
        else text = text before substr("``````````", 1, run)
      }
      if (ticks) text = text " "
      while (match(prose, /\]\([^) \t]+/)) {
        emit(NR, "link", substr(prose, RSTART + 2, RLENGTH - 2))
        prose = substr(prose, RSTART + RLENGTH)
      }
    }' "$1"
}

for doc in "${docs[@]}"; do
  place=${doc%%=*} file=${doc#*=}
  [[ $doc == *=* ]] || file=$source_dir/$doc
  if [[ ! -f $file ]]; then
    line=0 report "no such doc"
    continue
  fi
  while IFS=$'\t' read -r line kind text; do
    if [[ $kind == code ]]; then check_code "$text"; else check_link "$text"; fi
  done < <(read_doc "$file")
done

echo "check_docs: ${#docs[@]} docs; $counted_targets make targets, $counted_paths paths," \
  "$counted_tests tests, $counted_pictures pictures checked; $problems missing"
((problems == 0))
