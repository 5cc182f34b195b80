#!/bin/sh
# Takes the console's pictures into docs/screenshots on a private X server
# with icewm. Usage: tests/console/take_screenshots.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
exec "$here/with_x_desktop.sh" "$build/tests/console/console_screenshots" "$root/docs/screenshots"
