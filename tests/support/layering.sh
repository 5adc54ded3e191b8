#!/usr/bin/env bash
# The layers under the roof never reach up into it: nothing outside core/ (tests aside) includes a
# header of core/, so the data path, peers, transforms and identities build and test on their own.
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
bad=$(cd "$top" && grep -rn --include='*.cpp' --include='*.h' '#include "core/' \
    context wire peers forwarding transforms identity host supernode 2>/dev/null |
    grep -v '_test\.cpp:' || true)
if [ -n "$bad" ]; then
    echo "headers of core/ included from below it:" >&2
    echo "$bad" >&2
    exit 1
fi
echo "layering: nothing below core/ includes it"
