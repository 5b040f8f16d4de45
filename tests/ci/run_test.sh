#!/usr/bin/env bash
# CI's script must fail when any of its steps fails, and must not go on to
# the steps after it. Runs a copy of .ci/run in a scratch tree whose steps
# are stand-ins: each records that it ran and fails when it is the step under
# test.
#   run_test.sh PATH/TO/.ci/run
set -uo pipefail

script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/tree/.ci" "$scratch/tree/scripts" "$scratch/bin"
cp "$script" "$scratch/tree/.ci/run"

# A stand-in: `stub NAME FILE` writes FILE, which records NAME and fails when
# NAME is $FAIL_STEP.
stub() {
  cat > "$2" <<STUB
#!/usr/bin/env bash
echo "$1" >> "\$STEPS_LOG"
[ "\${FAIL_STEP:-}" != "$1" ]
STUB
  chmod +x "$2"
}
stub install "$scratch/tree/scripts/install-deps.sh"
stub thread-safety "$scratch/tree/scripts/thread-safety.sh"
stub tests "$scratch/bin/ctest"
stub format "$scratch/bin/clang-format-16"
# cmake configures, or builds with --build.
cat > "$scratch/bin/cmake" <<'STUB'
#!/usr/bin/env bash
step=configure
[ "$1" = "--build" ] && step=build
echo "$step" >> "$STEPS_LOG"
[ "${FAIL_STEP:-}" != "$step" ]
STUB
chmod +x "$scratch/bin/cmake"
# The format step's list of sources.
cat > "$scratch/bin/git" <<'STUB'
#!/usr/bin/env bash
printf 'a.cc\0'
STUB
chmod +x "$scratch/bin/git"

steps=(install configure build tests thread-safety format)
failures=0
passed=0
for fail in "" "${steps[@]}"; do
  log="$scratch/steps-${fail:-none}.log"
  : > "$log"
  STEPS_LOG=$log FAIL_STEP=$fail PATH="$scratch/bin:$PATH" CI=true bash "$scratch/tree/.ci/run" > /dev/null 2>&1 < /dev/null
  status=$?
  ran=$(paste -sd' ' "$log")
  # Every step up to and including the failing one, in order; all of them
  # when none fails.
  want=""
  for s in "${steps[@]}"; do
    want="${want:+$want }$s"
    [ "$s" = "$fail" ] && break
  done
  case_name="failing step: ${fail:-none}"
  if [ -z "$fail" ] && [ "$status" -ne 0 ]; then
    echo "FAIL $case_name: exit $status, want 0"
    failures=$((failures + 1))
  elif [ -n "$fail" ] && [ "$status" -eq 0 ]; then
    echo "FAIL $case_name: exit 0, want non-zero"
    failures=$((failures + 1))
  elif [ "$ran" != "$want" ]; then
    echo "FAIL $case_name: ran '$ran', want '$want'"
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
