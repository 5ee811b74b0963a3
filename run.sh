#!/usr/bin/env bash
# Sets up, builds and runs VelmoranYorn: ./run.sh [mode and its arguments]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
exec "$here/build/velmoranyorn" "$@"
