#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them;
# any sanitizer report fails the run.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_system_tools

BUILD="$ROOT/build/cpp-sanitize"
cmake -S "$ROOT" -B "$BUILD" -DSORVANE_PYTHON=OFF -DSORVANE_TESTS=ON -DSORVANE_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS")
