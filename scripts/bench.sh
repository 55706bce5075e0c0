#!/usr/bin/env bash
# Builds and runs the C++ kernel benchmarks, then the Python benchmarks against peers.
# Pass a regular expression to run only the matching C++ benchmarks.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_all

BUILD="$ROOT/build/bench"
cmake -S "$ROOT" -B "$BUILD" -DSORVANE_PYTHON=OFF -DSORVANE_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target sorvane_bench
"$BUILD/sorvane_bench" --benchmark_filter="${1:-.}"

for script in "$ROOT"/bench/*.py; do
    echo "== $(basename "$script")"
    "$VENV/bin/python" "$script"
done
