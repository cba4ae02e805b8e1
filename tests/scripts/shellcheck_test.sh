#!/usr/bin/env bash
# The project's shell scripts checked by shellcheck: every *.sh below the given
# folders, and the given files. Exit 77 (skipped) where shellcheck is missing
# (scripts/deps.sh installs it).
# Usage: shellcheck_test.sh <source root> <folder or file>...
set -uo pipefail
root=$1
shift
if ! command -v shellcheck >/dev/null; then
  echo "SKIPPED: shellcheck is not installed (scripts/deps.sh installs it)"
  exit 77
fi
cd "$root" || exit 1
files=()
for place in "$@"; do
  if [ -d "$place" ]; then
    while IFS= read -r -d '' file; do files+=("$file"); done < <(find "$place" -name '*.sh' -type f -print0 | sort -z)
  elif [ -f "$place" ]; then
    files+=("$place")
  else
    echo "FAILED: $place does not exist"
    exit 1
  fi
done
if [ ${#files[@]} -eq 0 ]; then
  echo "FAILED: no script found in $*"
  exit 1
fi
echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p') over ${#files[@]} scripts"
shellcheck --external-sources "${files[@]}"
