#!/usr/bin/env bash
# Builds the worker and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of their own (build-sanitize/) and
# runs every test there. Extra arguments go to ctest (e.g. -R DynamicCollector).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# Warnings stay warnings here: GCC 12 reports false "maybe uninitialized"
# ones inside libstdc++ under the sanitizers.
cmake -S . -B build-sanitize -DCOLLECTOR_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build build-sanitize -j"$jobs"

# Debian's c-ares keeps about 10 bytes for "localhost" when /etc/hosts has no
# "::1 localhost" line; that leak is the library's, not ours.
suppressions="$(mktemp)"
trap 'rm -f "$suppressions"' EXIT
echo "leak:libcares.so" > "$suppressions"
export LSAN_OPTIONS="suppressions=$suppressions"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" "$@"
