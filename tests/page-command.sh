# shellcheck shell=bash
# The raw container command of docs/root-and-containers.md, read as CI's
# container check runs it and as the container target's test compares it;
# sourced.
#
#   read_page_command PAGE  prints the command: the first indented block of the
#                           section "In a container" that starts with
#                           `git ls-files`, its four spaces of indentation
#                           taken off
read_page_command() {
  awk '
    /^## / { in_section = ($0 == "## In a container") }
    in_section && !block && /^    git ls-files/ { block = 1 }
    block && /^    / { sub(/^    /, ""); print; next }
    block { exit }' "$1"
}
