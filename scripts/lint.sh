#!/usr/bin/env bash
# Static checks of the whole tree: C++ formatting, the layers' includes,
# shell scripts (shellcheck) and Python scripts (flake8, settings in
# .flake8).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/check-format.sh

# Each folder of agent/ reaches another's headers only through its include
# root (agent/CMakeLists.txt), which holds the folders its library links. A
# path relative to the file would step around that, so none is allowed.
if relative=$(git grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[.]{1,2}/' -- agent tests); then
  echo "lint: includes by a relative path step around the layers; name the header from its folder (\"agent/FOLDER/...\"):" >&2
  echo "$relative" >&2
  exit 1
fi

mapfile -t shell_files < <(git ls-files '*.sh' dev .ci/run)
shellcheck "${shell_files[@]}"

mapfile -t python_files < <(git ls-files '*.py')
flake8 "${python_files[@]}"
