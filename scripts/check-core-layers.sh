#!/bin/sh
# Holds the core's includes to its layer table: a file of a layer may include
# headers of its own layer and of the layers it names, nothing else. The table
# is what CMake knows (core/quor-core/CMakeLists.txt writes it to
# quor_core_layers.txt in the build tree), one line per layer:
#   <folder>:<folders it uses>:<folders its tests use besides>[:<file order>]
# (folders space separated; a layer's tests link those too). A file order
# places the files of the folder from the bottom up, space separated, each
# place the names (without extension) of its files joined by "+": a file may
# include the files of its own place and of those below it, never one above,
# and every file of the folder but its tests must have a place.
# A folder inside a layer's folder (crypto/ed25519 in crypto) is a layer of its
# own. The public quor.h includes nothing and may be included anywhere.
# tests/, testing/ and fuzz/ sit above every layer and are not checked; tests
# beside the code may use testing/. The table itself must have no cycle.
# Usage: check-core-layers.sh <core/quor-core directory> <layer table>
set -eu
dir=${1:?usage: check-core-layers.sh <core directory> <layer table>}
table=${2:?usage: check-core-layers.sh <core directory> <layer table>}
[ -r "$table" ] || { echo "no layer table at $table (configure the build first)"; exit 2; }
table=$(cd "$(dirname "$table")" && pwd)/$(basename "$table")  # read after the cd below

# The table read once into variables named after each layer, and no process
# started per file or include, so that the check stays quick on a busy machine.
key_of() {  # the variable-name form of a folder, in $key: crypto/ed25519 -> crypto_ed25519
  key= rest=$1
  while :; do
    case $rest in
      */*) key="$key${rest%%/*}_" rest=${rest#*/} ;;
      *) key="$key$rest"; break ;;
    esac
  done
}
layers=
while IFS=: read -r folder used test_used order; do
  [ -n "$folder" ] || continue
  layers="$layers $folder"
  key_of "$folder"
  eval "uses_$key=\$used test_uses_$key=\$test_used order_$key=\${order-}"
done < "$table"
uses() { key_of "$1"; eval "echo \$uses_$key"; }

# The layer a path below the core directory belongs to, in $layer: the
# longest folder that holds it, or nothing.
layer_of() {
  layer=
  for l in $layers; do
    case "$1" in "$l"/*) [ ${#l} -gt ${#layer} ] && layer=$l ;; esac
  done
}

# The place (from 1, bottom first) of a file's name in the order $2, in $place; 0 for none.
place_of() {
  name=${1##*/}
  name=${name%.*}
  place=0 n=0
  for p in $2; do
    n=$((n + 1))
    case "+$p+" in *"+$name+"*) place=$n; return ;; esac
  done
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
# Every file and its includes, one line each: "F <file>", then "I <include>" per include.
files=$(find . \( -path ./tests -o -path ./testing -o -path ./fuzz \) -prune -o \
          \( -name '*.h' -o -name '*.cpp' \) -print | sed 's|^\./||' | sort)
listing=$(awk 'BEGIN {
  for (i = 1; i < ARGC; i++) {
    print "F " ARGV[i]
    while ((getline line < ARGV[i]) > 0) {
      if (line !~ /^#include "quor-core\/[^"]*"/) continue
      sub(/^#include "quor-core\//, "", line)
      sub(/".*/, "", line)
      print "I " line
    }
    close(ARGV[i])
  }
  exit
}' $files)

file= mine= allowed= order= my_place=0
while read -r kind path; do
  if [ "$kind" = F ]; then
    file=$path
    mine=
    [ "$file" = quor.h ] && continue
    layer_of "$file"
    mine=$layer
    if [ -z "$mine" ]; then
      echo "$file belongs to no layer in the table" >> "$found"
      continue
    fi
    key_of "$mine"
    eval "allowed=\" \$mine \$uses_$key \" order=\$order_$key"
    case "$file" in
      *_test.cpp)
        eval "allowed=\"\$allowed \$test_uses_$key \""
        order=  # a folder's tests may drive any of its files
        ;;
    esac
    my_place=0
    if [ -n "$order" ]; then
      place_of "$file" "$order"
      my_place=$place
      [ "$my_place" -eq 0 ] && echo "$file has no place in the file order of $mine" >> "$found"
    fi
    continue
  fi
  [ -n "$mine" ] || continue
  inc=$path
  case "$file:$inc" in
    *_test.cpp:testing/*) continue ;;  # tests may use the test helpers
    *:quor.h) continue ;;              # declarations only, included where they are defined
  esac
  layer_of "$inc"
  theirs=$layer
  if [ -z "$theirs" ]; then
    echo "$file includes $inc, which belongs to no layer" >> "$found"
    continue
  fi
  case "$allowed" in
    *" $theirs "*) ;;
    *) echo "$file ($mine) includes $inc: $mine does not name $theirs among the layers it uses" >> "$found" ;;
  esac
  if [ "$theirs" = "$mine" ] && [ "$my_place" -gt 0 ]; then
    place_of "$inc" "$order"
    if [ "$place" -eq 0 ]; then
      echo "$file includes $inc, which has no place in the file order of $mine" >> "$found"
    elif [ "$place" -gt "$my_place" ]; then
      echo "$file includes $inc, which is above it in the file order of $mine" >> "$found"
    fi
  fi
done <<LISTING
$listing
LISTING
if [ -s "$found" ]; then
  cat "$found"
  exit 1
fi
echo "layer table holds"
