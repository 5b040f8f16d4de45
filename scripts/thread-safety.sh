#!/usr/bin/env bash
# Clang's thread-safety analysis over the worker's own code: every source
# under src/ and the hand-written sources of proto/, compiled for syntax only
# with -Wthread-safety as an error, from the compile commands of a build tree
# of its own (build-thread-safety/, only the schema code generated there). A
# guarded member read or written without its lock fails the run.
# Needs clang++-16 (scripts/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."

clang=${CLANG:-clang++-16}
tree=build-thread-safety
analysis=(-fsyntax-only -Wthread-safety -Werror=thread-safety)

# The analysis must be on at all: a known unguarded write has to fail, and
# fail for that write (a compiler that fails on the flags proves nothing).
canary=$("$clang" -std=c++20 "${analysis[@]}" tests/thread_safety/unguarded_write.cc 2>&1 || true)
if [[ "$canary" != *"requires holding mutex"* ]]; then
  echo "thread-safety: the analysis let an unguarded write through; is $clang a Clang?" >&2
  exit 1
fi

mkdir -p "$tree"
log="$tree/setup.log"
cmake -S . -B "$tree" -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > "$log" 2>&1 ||
  { cat "$log" >&2; exit 1; }
cmake --build "$tree" --target schemas_sources -j"$(nproc)" >> "$log" 2>&1 || { cat "$log" >&2; exit 1; }

python3 - "$tree/compile_commands.json" "$(nproc)" "${analysis[@]}" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

commands, jobs, analysis = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
top = os.getcwd()

def ours(path):
    rel = os.path.relpath(path, top)
    return rel.startswith("src/") or rel.startswith("proto/")

def check(entry):
    args = shlex.split(entry["command"])
    kept, skip = [args[0]], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a == "-c" or a.startswith("-W"):
            # The build's own warnings are not this check's concern; only the analysis counts.
            pass
        else:
            kept.append(a)
    run = subprocess.run(kept + analysis, cwd=entry["directory"], capture_output=True, text=True)
    return os.path.relpath(entry["file"], top), run.returncode, run.stderr

entries = [e for e in json.load(open(commands)) if ours(e["file"])]
failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for path, code, err in sorted(pool.map(check, entries)):
        if code != 0:
            failed += 1
            sys.stderr.write(f"--- {path}\n{err}")
print(f"thread-safety: {len(entries)} sources checked, {failed} failed")
sys.exit(1 if failed else 0)
PY
