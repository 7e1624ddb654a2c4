#!/usr/bin/env bash
# Fails when a C++ source or kernel module differs from the project's clang-format style.
# Usage: scripts/check-format.sh [source root]   (default: the repository this script is in)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

format=${CLANG_FORMAT:-clang-format}
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c' '*.metal' |
        while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
    mapfile -t files < <(find Sources Tests Benchmarks -type f \
        \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' -o -name '*.metal' \) | sort)
fi

status=0
cxx=() metal=()
for f in "${files[@]}"; do
    case $f in *.metal) metal+=("$f") ;; *) cxx+=("$f") ;; esac
done
((${#cxx[@]} == 0)) || "$format" --dry-run -Werror "${cxx[@]}" || status=1
# Kernel modules are C++ under another extension.
for f in "${metal[@]}"; do
    if ! out=$("$format" --dry-run -Werror --assume-filename=x.cpp <"$f" 2>&1); then
        echo "${out//x.cpp:/$f:}" >&2
        status=1
    fi
done
if ((status)); then
    echo "format: run clang-format -i on the files above (add --assume-filename=x.cpp for .metal)" >&2
else
    echo "format: $((${#cxx[@]} + ${#metal[@]})) files follow .clang-format"
fi
exit $status
