#!/usr/bin/env bash
# Developer build without installing: compiles _sorvane and sorvane._native into
# build/dev-NAME and lays out build/dev-NAME/site with the package sources linked in, so that
# several work trees or people can build side by side. Builds take a machine-wide lock, one
# at a time. Prints the PYTHONPATH to use:
#   export PYTHONPATH=$(bash scripts/dev.sh NAME | tail -1)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_system_tools
ensure_venv >&2

NAME="${1:-default}"
BUILD="$ROOT/build/dev-$NAME"
SITE="$BUILD/site"
(
    flock 9
    build_with_python "$BUILD"
    cmake --build "$BUILD" -j "$JOBS" --target _sorvane _native >&2
) 9>/tmp/sorvane-build.lock

lay_out_site "$BUILD" "$SITE"
echo "$SITE"
