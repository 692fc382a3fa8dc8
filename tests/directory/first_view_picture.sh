#!/bin/bash
# Makes the README's first-start picture, doc/first-start.png: the demo
# test runs `make run`'s demo on an X server of its own, grabs the login view
# filled in and the contact list with the buddy online after the one click,
# and this script puts the two grabs side by side at two thirds of their size.
#
# Usage: tests/directory/first_view_picture.sh [BUILD_DIR] [OUTPUT]
#   BUILD_DIR  a build folder holding demo_test (default: build/asan)
#   OUTPUT     the picture to write (default: doc/first-start.png)
set -euo pipefail
build=${1:-build/asan}
output=${2:-doc/first-start.png}
test_program=$build/tests/directory/demo_test
if [ ! -x "$test_program" ]; then
  echo "first_view_picture.sh: $test_program is missing: build the demo_test target first" >&2
  exit 1
fi
for tool in ffmpeg Xvfb openbox xdotool; do
  command -v "$tool" >/dev/null || { echo "first_view_picture.sh: $tool is not installed" >&2; exit 1; }
done
grabs=$(mktemp -d)
trap 'rm -rf "$grabs"' EXIT
if ! KORVALIN_TEST_TMP=$grabs ASAN_OPTIONS=detect_leaks=0 \
     "$test_program" --gtest_filter='Demo.OneClickSignsIn*' >"$grabs/test.log" 2>&1; then
  cat "$grabs/test.log" >&2
  echo "first_view_picture.sh: the demo test failed" >&2
  exit 1
fi
mkdir -p "$(dirname "$output")"
ffmpeg -loglevel error -y -i "$grabs/demo-1-login.png" -i "$grabs/demo-2-contacts.png" \
  -filter_complex '[0]scale=iw*2/3:-1:flags=area[a];[1]scale=iw*2/3:-1:flags=area[b];[a][b]hstack=inputs=2,format=rgb24' \
  -frames:v 1 "$output"
echo "wrote $output ($(stat -c %s "$output") bytes)"
