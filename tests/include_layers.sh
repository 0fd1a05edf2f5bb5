#!/usr/bin/env bash
# Fails when an include crosses a layer the wrong way: a vendor folder under
# src/backend/ that includes another vendor's folder (s3, oss, cos, obs; what
# they share lives in backend/rest_common/), or src/common/ that includes
# anything outside src/common/.
# Usage: include_layers.sh <src dir>
set -u
src=${1:?usage: include_layers.sh <src dir>}
vendors=(s3 oss cos obs)
bad=0

for vendor in "${vendors[@]}"; do
  for other in "${vendors[@]}"; do
    [ "$vendor" = "$other" ] && continue
    if grep -rn "#include \"backend/$other/" "$src/backend/$vendor"; then
      echo "backend/$vendor includes backend/$other (move what they share to backend/rest_common/)" >&2
      bad=1
    fi
  done
done

if grep -rn '#include "' "$src/common" | grep -v '#include "common/'; then
  echo "src/common includes a layer above it" >&2
  bad=1
fi

[ -d "$src/backend/s3" ] && [ -d "$src/common" ] || { echo "no vendor folders under $src" >&2; exit 1; }
exit $bad
