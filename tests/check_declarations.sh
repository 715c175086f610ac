#!/usr/bin/env bash
# check_declarations.sh CC INCLUDE_DIR... -- LIBRARY...
# Every function that fsmutils.h declares in a header of the given folders (the
# installed headers) is exported by one of the libraries, so that a service can
# call everything it sees.
set -euo pipefail
cc=$1
shift
includes=()
while [ "$1" != "--" ]; do includes+=("$1"); shift; done
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo '#include <fsmutils.h>' > "$work/decls.c"
"$cc" -std=c11 -aux-info "$work/decls.txt" "${includes[@]/#/-I}" -c "$work/decls.c" -o "$work/decls.o"
for dir in "${includes[@]}"; do grep -F "/* $dir/" "$work/decls.txt" || true; done | grep -v ' static ' \
  | sed -E 's|^/\*[^*]*\*/ *||; s/ *\(.*//; s/.*[ *]//' | sort -u > "$work/declared"
[ -s "$work/declared" ] || { echo "no declarations found"; exit 1; }
for lib in "$@"; do nm -D --defined-only "$lib" | awk '{print $3}'; done | sort -u > "$work/exported"
missing=$(comm -23 "$work/declared" "$work/exported")
if [ -n "$missing" ]; then
  echo "declared in the installed headers, exported by no library:"
  echo "$missing"
  exit 1
fi
echo "$(wc -l < "$work/declared") declared functions, all exported"
