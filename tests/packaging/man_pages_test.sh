#!/bin/sh
# The manual pages stay true to the programs: every command that `quorlin
# help` and tamsek's usage list is in its page's synopsis, and man renders
# each page without a warning.
#   man_pages_test.sh QUORLIN TAMSEK MAN_DIR
set -eu
quorlin=$1
tamsek=$2
pages=$3
status=0
synopsis() {
  MANWIDTH=200 man -l "$1" 2>/dev/null | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' | tr -s ' '
}
# The commands a usage text lists: its lines "  PROGRAM WORD ...".
commands() { sed -n "s/^  $1 \([a-z][a-z-]*\).*/\1/p" | sort -u; }
check() {
  program=$1
  page=$2
  list=$3
  [ -n "$list" ] || { echo "FAIL: $program lists no commands" >&2; status=1; return; }
  text=$(synopsis "$page")
  for command in $list; do
    printf '%s\n' "$text" | grep -q "^ *$program $command\b" ||
      { echo "FAIL: $(basename "$page") has no '$program $command' in its synopsis" >&2; status=1; }
  done
}
check quorlin "$pages/quorlin.1" "$("$quorlin" help 2>&1 | commands quorlin)"
check tamsek "$pages/tamsek.1" "$("$tamsek" 2>&1 | commands tamsek)"
for page in "$pages"/*.[18]; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAIL: $(basename "$page"): $warnings" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo ok
exit $status
