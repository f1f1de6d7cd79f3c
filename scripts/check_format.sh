#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from the .clang-format style.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
