#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the headline demo.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_all
exec "$VENV/bin/python" "$ROOT/examples/demo.py" "$@"
