#!/bin/sh
# The units as cmake --install lays them out, rated offline by
# systemd-analyze security: each at most as exposed as the README says
# (--threshold counts tenths: 9 is the 0.9 of its report).
#   unit_security.sh STAGE      (the root cmake --install filled)
set -eu
stage=$1
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
for unit in quorlin-reports.service:9 quorlin-serve.service:11 quorlin-archive.service:2; do
  if ! systemd-analyze security --offline=yes --root="$stage" --threshold="${unit#*:}" --no-pager "${unit%:*}" \
    >"$report" 2>&1; then
    grep -v '^✓' "$report" >&2
    echo "FAIL: ${unit%:*} is more exposed than ${unit#*:} tenths" >&2
    status=1
  fi
done
exit $status
