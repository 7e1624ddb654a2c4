#!/usr/bin/env bash
# Fails when an include runs against the order of the source floors:
#   Platform < MorvaEngineFormat < engine infrastructure (ModelIO, Streaming, Compute, Metal,
#   Tokenization) < kernels (Kernels, the kernel modules in MorvaEngine/Metal) < Runtime
#   < MorvaEngineServer,
# and when the installer (MorvaEngineRepack) includes the engine or the server.
# Usage: scripts/check-layers.sh [source root]   (default: the repository this script is in)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# Prints the floor of a path under Sources/ (or of an include written from Sources/), or nothing.
floor_awk='
function floor(p) {
    if (p ~ /^Platform\//) return 0
    if (p ~ /^MorvaEngineFormat\//) return 1
    if (p ~ /^MorvaEngine\/(Infrastructure|Tokenization)\//) return 2
    if (p ~ /^MorvaEngine\/(Kernels|Metal)\//) return 3
    if (p ~ /^MorvaEngine\/Runtime\//) return 4
    if (p ~ /^MorvaEngineServer\//) return 5
    if (p ~ /^MorvaEngineRepack\//) return 5
    return -1
}
function engine(p) { return p ~ /^(MorvaEngine|MorvaEngineServer)\// }
{
    file = FILENAME; sub(/^Sources\//, "", file)
    if (match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/) == 0) next
    target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
    from = floor(file); to = floor(target)
    if (from < 0 || to < 0) next
    if (file ~ /^MorvaEngineRepack\// && engine(target)) {
        printf "%s:%d: the installer includes the engine: %s\n", FILENAME, FNR, target; bad = 1
    } else if (file !~ /^MorvaEngineRepack\// && target ~ /^MorvaEngineRepack\//) {
        printf "%s:%d: includes the installer: %s\n", FILENAME, FNR, target; bad = 1
    } else if (to > from) {
        printf "%s:%d: includes upward: %s\n", FILENAME, FNR, target; bad = 1
    }
}
END { exit bad }
'
files=$(find Sources -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' -o -name '*.metal' -o -name '*.inc' \) | sort)
if awk "$floor_awk" $files; then
    echo "include order: $(echo "$files" | wc -l) files follow the floors"
else
    echo "include order: some includes run against the floors (see above)" >&2
    exit 1
fi
