#!/usr/bin/env bash
# Runs every benchmark of the kit in turn (scripts bench/*.sh other than this one, and the
# benchmark programs that the build made). Not part of the tests.
set -u
cd "$(dirname "$0")/.."
for b in bench/*.sh; do
  [ "$(basename "$b")" = run.sh ] && continue
  echo "== $b"
  bash "$b" || echo "(failed: $b)"
done
