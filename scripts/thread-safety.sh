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
import collections, concurrent.futures, json, os, shlex, subprocess, sys

commands, jobs, analysis = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
top = os.getcwd()
units = os.path.abspath(os.path.join(os.path.dirname(commands), "analysis-units"))
os.makedirs(units, exist_ok=True)

def ours(path):
    rel = os.path.relpath(path, top)
    return rel.startswith("src/") or rel.startswith("proto/")

def flags(entry):
    args = shlex.split(entry["command"])
    kept, skip = [args[0]], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a == "-c" or a.startswith("-W") or a == entry["file"]:
            # The build's own warnings are not this check's concern; only the analysis counts.
            pass
        else:
            kept.append(a)
    return tuple(kept)

def run(directory, command, source):
    done = subprocess.run(list(command) + [source] + analysis, cwd=directory, capture_output=True, text=True)
    return done.returncode, done.stderr

# The sources of one library share their flags and most of their headers:
# each library is checked as one unit that includes all its sources, which
# parses those headers once instead of once per source. A unit that fails
# is checked again source by source, so that a failure names its source
# (and two sources' file-local names that clash in one unit fail nothing).
def check(group):
    (directory, command), sources = group
    unit = os.path.join(units, os.path.relpath(sources[0], top).replace("/", "_"))
    with open(unit, "w") as out:
        out.writelines(f'#include "{source}"\n' for source in sources)
    if run(directory, command, unit)[0] == 0:
        return [(os.path.relpath(source, top), 0, "") for source in sources]
    return [(os.path.relpath(source, top), *run(directory, command, source)) for source in sources]

groups = collections.defaultdict(list)
for entry in json.load(open(commands)):
    if ours(entry["file"]):
        groups[(entry["directory"], flags(entry))].append(entry["file"])
checked, failed = 0, 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    results = sorted(result for results in pool.map(check, groups.items()) for result in results)
for path, code, err in results:
    checked += 1
    if code != 0:
        failed += 1
        sys.stderr.write(f"--- {path}\n{err}")
print(f"thread-safety: {checked} sources checked, {failed} failed")
sys.exit(1 if failed else 0)
PY
