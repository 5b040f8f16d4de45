#!/usr/bin/env bash
# Runs the worker against the fake task server that the build makes, inside
# private network and mount namespaces (it needs root, and reaches nothing
# but its own loopback), in the working folder demo/ at the top of the tree.
# Builds the two programs first if need be. Writes cookies.json ([]) and
# client.yaml (pointed at the fake) only when they are missing, so edits to
# them stay. The fake records every call it receives in demo/calls.jsonl.
# Stop both with Ctrl-C.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build"

[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build"
cmake --build "$build" -j"$(nproc)" --target client fake_task_server

mkdir -p "$top/demo"
cd "$top/demo"
[ -e cookies.json ] || echo '[]' > cookies.json
[ -e client.yaml ] || printf 'name: demo\nserver:\n    addr: 127.0.0.1\n    port: 7001\n    token: demo\n' > client.yaml

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
exec $sudo unshare --net --mount env FAKE="$build/tests/fakes/fake_task_server" CLIENT="$build/src/app/client/client" \
  sh -c 'ip link set lo up || exit 1
         "$FAKE" --port 7001 --record calls.jsonl & fake=$!
         trap "kill $fake 2>/dev/null" EXIT INT TERM
         sleep 1
         "$CLIENT"'
