#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs every test: GoogleTest on the core
# (through CTest) and pytest on the module.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_all

BUILD="$ROOT/build/cpp-tests"
cmake -S "$ROOT" -B "$BUILD" -DSORVANE_PYTHON=OFF -DSORVANE_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$JOBS"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS")

cd "$ROOT"
"$VENV/bin/python" -m pytest -q tests/python "$@"
