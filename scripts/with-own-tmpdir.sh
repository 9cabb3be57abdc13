#!/bin/bash
# Runs a command (a test run) with a temporary folder of its own, then fails
# if anything is left in it: a test cleans up after itself, whatever it
# started (browsers, children, death tests) included.
#   scripts/with-own-tmpdir.sh <command> [args...]
set -u
dir=$(mktemp -d -t lw-tests-XXXXXX) || exit 1
# Open to all with the sticky bit, as /tmp is: a test that drops root to
# another user still reaches its own folder in it.
chmod 1777 "$dir"
TMPDIR=$dir "$@"
status=$?
if [ -n "$(find "$dir" -mindepth 1 -print -quit)" ]; then
  echo "--- Left in the temporary folder by the tests ($dir):"
  find "$dir" -mindepth 1 -maxdepth 3 | sed "s|^$dir/|  |" | sort | head -50
  [ "$status" -eq 0 ] && status=1
fi
rm -rf "$dir"
exit "$status"
