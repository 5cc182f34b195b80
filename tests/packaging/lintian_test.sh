#!/bin/sh
# lintian over the packages: no error and no warning. The informational tags
# (Debian's suggestions, not faults) are shown, not failed on.
#   lintian_test.sh DEBS_DIR
set -eu
command -v lintian >/dev/null || { echo "FAIL: lintian is missing (scripts/install-deps --test)" >&2; exit 1; }
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
lintian --display-info --fail-on error,warning "$1"/*.deb >"$report" 2>&1 || status=$?
# (lintian remarks on being run as root, which the test machines are.)
grep -v '^running with root privileges' "$report" || true
[ "$status" -eq 0 ] || { echo "FAIL: lintian found errors or warnings (exit $status)" >&2; exit 1; }
echo ok
