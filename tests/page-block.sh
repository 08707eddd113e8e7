# shellcheck shell=bash
# The commands that the docs give to be pasted, read out of their pages as a
# reader copies them: by CI's container check, which runs the container
# command of docs/root-and-containers.md, and by the tests that run or
# compare a page's command. Sourced.
#
#   page_block PAGE SECTION [START]  prints the first indented block of the
#                                    section "## SECTION" of PAGE (with START,
#                                    the first whose first line starts with
#                                    START), its four spaces of indentation
#                                    taken off
#   read_page_command PAGE           the container command: the block of "In
#                                    a container" that starts with `git ls-files`
page_block() {
  awk -v section="## $2" -v start="${3:-}" '
    /^## / { in_section = ($0 == section) }
    in_section && !block && /^    / && (start == "" || index(substr($0, 5), start) == 1) { block = 1 }
    block && /^    / { sub(/^    /, ""); print; next }
    block { exit }' "$1"
}
read_page_command() { page_block "$1" "In a container" "git ls-files"; }
