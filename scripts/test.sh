#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs every test: GoogleTest on the core
# (through CTest), the type checks, then pytest on both Python modules. The core is compiled
# once, in one CMake build of the tests and both Python modules; the Python side runs from
# that build (laid out in build/test/site), so nothing is installed into .venv.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_system_tools
ensure_venv

BUILD="$ROOT/build/test"
SITE="$BUILD/site"
build_with_python "$BUILD" -DSORVANE_TESTS=ON
cmake --build "$BUILD" -j "$JOBS"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS")
lay_out_site "$BUILD" "$SITE"
export PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}"

cd "$ROOT"
# Types: the stubs of both compiled modules against the runtime, and the package under
# mypy's strict mode.
"$VENV/bin/python" -m mypy.stubtest _sorvane sorvane \
    --allowlist "$ROOT/python/stubs/stubtest-allowlist.txt"
(cd "$ROOT/python" && "$VENV/bin/python" -m mypy --strict -p sorvane)
"$VENV/bin/python" -m pytest -q tests/python "$@"
