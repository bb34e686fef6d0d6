#!/bin/sh
# The core is a library that applications run on a thread of their own: none
# of its code may end the process. A failure is a status for the caller; only
# the program's main (node/main.cpp) turns it into an exit code.
# Not checked: node/main.cpp, tests/, testing/, fuzz/ and tests beside the code.
# One stop stays, named below: without a strong random source the process must
# not go on with keys made from a weak one.
# Usage: check-core-no-exit.sh <core/quor-core directory>
set -eu
dir=${1:-core/quor-core}
allowed='^base/host_hooks\.cpp:[0-9]*:.*abort\(\);  // no strong randomness'
cd "$dir"
found=$(find . \( -path ./tests -o -path ./testing -o -path ./fuzz \) -prune -o \
          \( -name '*.h' -o -name '*.cpp' \) ! -name '*_test.cpp' ! -path ./node/main.cpp -print |
        sed 's|^\./||' | sort |
        xargs grep -HnE '(^|[^A-Za-z0-9_.>:])(std::)?(_exit|_Exit|exit|quick_exit|abort|terminate)[[:space:]]*\(' |
        grep -vE "$allowed" || true)
if [ -n "$found" ]; then
  echo "the core's library code ends the process here; return a status instead:"
  echo "$found"
  exit 1
fi
echo "no process exit in the core's library code"
