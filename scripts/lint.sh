#!/usr/bin/env bash
# Static checks of the whole tree: C++ formatting, shell scripts
# (shellcheck) and Python scripts (flake8, settings in .flake8).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/check-format.sh

mapfile -t shell_files < <(git ls-files '*.sh' dev .ci/run)
shellcheck "${shell_files[@]}"

mapfile -t python_files < <(git ls-files '*.py')
flake8 "${python_files[@]}"
