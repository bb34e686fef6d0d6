#!/bin/sh
# The core's folders from the lowest up: a file may include headers of its own
# folder and of folders listed before it, never of one listed after it.
# The public quor.h includes nothing and may be included anywhere. tests/, testing/ and fuzz/ sit above every
# folder and are not checked; tests beside the code may use testing/.
# Usage: check_core_layers.sh <core/quor-core directory>
set -eu
dir=${1:-core/quor-core}
order="base cbor crypto rpc state identity link relay nearby dht ice utp connect app app/ops node"

rank() {
  i=0
  for f in $order; do
    if [ "$f" = "$1" ]; then echo $i; return; fi
    i=$((i + 1))
  done
  echo -1
}

found=$(mktemp)
trap 'rm -f "$found"' EXIT
for folder in $order; do
  mine=$(rank "$folder")
  for file in "$dir/$folder"/*.h "$dir/$folder"/*.cpp "$dir/$folder"/*/*.h "$dir/$folder"/*/*.cpp; do
    [ -f "$file" ] || continue
    case "$file" in "$dir/app/ops/"*) [ "$folder" = app ] && continue ;; esac
    for inc in $(sed -n 's|^#include "quor-core/\([^"]*\)".*|\1|p' "$file"); do
      case "$file:$inc" in
        *_test.cpp:testing/*) continue ;;  # tests may use the test helpers
      esac
      case "$inc" in
        quor.h) continue ;;  # declarations only, included where they are defined
        crypto/*) target=crypto ;;
        app/ops/*) target=app/ops ;;
        */*) target=${inc%%/*} ;;
        *) target=none ;;
      esac
      theirs=$(rank "$target")
      if [ "$theirs" -lt 0 ]; then
        echo "$file includes $inc, which belongs to no folder" >> "$found"
      elif [ "$theirs" -gt "$mine" ]; then
        echo "$file ($folder) includes $inc ($target is above $folder)" >> "$found"
      fi
    done
  done
done
if [ -s "$found" ]; then
  cat "$found"
  exit 1
fi
echo "folder order holds"
