#!/bin/sh
# Holds the core's includes to its layer table: a file of a layer may include
# headers of its own layer and of the layers it names, nothing else. The table
# is what CMake knows (core/quor-core/CMakeLists.txt writes it to
# quor_core_layers.txt in the build tree), one line per layer:
#   <folder>:<folders it uses>:<folders its tests use besides>
# (folders space separated; a layer's tests link those too).
# A folder inside a layer's folder (crypto/ed25519 in crypto) is a layer of its
# own. The public quor.h includes nothing and may be included anywhere.
# tests/, testing/ and fuzz/ sit above every layer and are not checked; tests
# beside the code may use testing/. The table itself must have no cycle.
# Usage: check_core_layers.sh <core/quor-core directory> <layer table>
set -eu
dir=${1:?usage: check_core_layers.sh <core directory> <layer table>}
table=${2:?usage: check_core_layers.sh <core directory> <layer table>}
[ -r "$table" ] || { echo "no layer table at $table (configure the build first)"; exit 2; }
table=$(cd "$(dirname "$table")" && pwd)/$(basename "$table")  # read after the cd below

layers=$(cut -d: -f1 "$table")
uses() { sed -n "s|^$1:\([^:]*\).*|\1|p" "$table"; }
test_uses() { sed -n "s|^$1:[^:]*:\(.*\)|\1|p" "$table"; }

# The layer a path below the core directory belongs to: the longest folder
# that holds it, or nothing.
layer_of() {
  best=
  for l in $layers; do
    case "$1" in "$l"/*) [ ${#l} -gt ${#best} ] && best=$l ;; esac
  done
  echo "$best"
}

found=$(mktemp)
trap 'rm -f "$found"' EXIT

# No cycle: strip the layers whose uses are all stripped until none is left.
left=$(echo $layers)
while [ -n "$left" ]; do
  next=
  for l in $left; do
    for u in $(uses "$l"); do
      case " $left " in *" $u "*) next="$next $l"; break ;; esac
    done
  done
  if [ "$(echo $next)" = "$(echo $left)" ]; then
    echo "the layer table has a cycle among:$next" >> "$found"
    break
  fi
  left=$(echo $next)
done

cd "$dir"
for file in $(find . \( -path ./tests -o -path ./testing -o -path ./fuzz \) -prune -o \
                \( -name '*.h' -o -name '*.cpp' \) -print | sed 's|^\./||' | sort); do
  [ "$file" = quor.h ] && continue
  mine=$(layer_of "$file")
  if [ -z "$mine" ]; then
    echo "$file belongs to no layer in the table" >> "$found"
    continue
  fi
  allowed=" $mine $(uses "$mine") "
  case "$file" in *_test.cpp) allowed="$allowed $(test_uses "$mine") " ;; esac
  for inc in $(sed -n 's|^#include "quor-core/\([^"]*\)".*|\1|p' "$file"); do
    case "$file:$inc" in
      *_test.cpp:testing/*) continue ;;  # tests may use the test helpers
      *:quor.h) continue ;;              # declarations only, included where they are defined
    esac
    theirs=$(layer_of "$inc")
    if [ -z "$theirs" ]; then
      echo "$file includes $inc, which belongs to no layer" >> "$found"
    else
      case "$allowed" in
        *" $theirs "*) ;;
        *) echo "$file ($mine) includes $inc: $mine does not name $theirs among the layers it uses" >> "$found" ;;
      esac
    fi
  done
done
if [ -s "$found" ]; then
  cat "$found"
  exit 1
fi
echo "layer table holds"
