#!/bin/sh
# Runs one test command with TMPDIR set to a new folder of its own, and removes that folder
# afterwards with whatever the command and every program it started left in it. ctest runs each
# test through this, so no test run leaves files in the system's temporary folder.
dir=$(mktemp -d "${TMPDIR:-/tmp}/vy-test.XXXXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
TMPDIR=$dir TEST_TMPDIR=$dir "$@"
