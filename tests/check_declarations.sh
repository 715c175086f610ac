#!/usr/bin/env bash
# check_declarations.sh CC -I DIR... -H HEADER... -L LIBRARY...
# Every function that the given headers (the installed ones) declare, in a header
# of the given folders, is exported by one of the libraries, so that a service
# can call everything it sees.  The headers are compiled as C11.
set -euo pipefail
cc=$1
shift
includes=() headers=() libs=() into=
for arg in "$@"; do
  case $arg in
    -I | -H | -L) into=$arg ;;
    *) case $into in -I) includes+=("$arg") ;; -H) headers+=("$arg") ;; -L) libs+=("$arg") ;; esac ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for h in "${headers[@]}"; do echo "#include \"$h\""; done > "$work/decls.c"
"$cc" -std=c11 -aux-info "$work/decls.txt" "${includes[@]/#/-I}" -c "$work/decls.c" -o "$work/decls.o"
for dir in "${includes[@]}"; do grep -F "/* $dir/" "$work/decls.txt" || true; done | grep -v ' static ' \
  | sed -E 's|^/\*[^*]*\*/ *||; s/ *\(.*//; s/.*[ *]//' | sort -u > "$work/declared"
[ -s "$work/declared" ] || { echo "no declarations found"; exit 1; }
for lib in "${libs[@]}"; do nm -D --defined-only "$lib" | awk '{print $3}'; done | sort -u > "$work/exported"
missing=$(comm -23 "$work/declared" "$work/exported")
if [ -n "$missing" ]; then
  echo "declared in the installed headers, exported by no library:"
  echo "$missing"
  exit 1
fi
echo "$(wc -l < "$work/declared") declared functions, all exported"
