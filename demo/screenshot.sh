#!/usr/bin/env bash
# Renders a heapaudit page with headless Chromium (Debian's chromium) into
# a PNG, as the README shows it.
# Usage: screenshot.sh PAGE.html OUT.png [WIDTH HEIGHT]
set -euo pipefail
page=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out=$2 width=${3:-1280} height=${4:-1500}
command -v chromium >/dev/null || { echo "screenshot.sh: chromium is needed (apt install chromium)" >&2; exit 2; }
profile=$(mktemp -d "${TMPDIR:-/tmp}/tovx_chromium.XXXXXX")
trap 'rm -rf "$profile"' EXIT
timeout 120 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$profile" \
  --window-size="$width,$height" --screenshot="$(realpath -m "$out")" "file://$page" >/dev/null 2>&1
[ -s "$out" ] && echo "screenshot.sh: $out"
