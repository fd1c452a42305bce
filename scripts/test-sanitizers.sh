#!/usr/bin/env bash
# The tests labelled "sanitize" (the reader, the dialog's job, and brinmoss-diff's pipeline,
# outputs, report and batches through the instrumented program) built and run under each
# sanitizer set named (as -fsanitize= takes them), each in a build of its own beside build/:
# build-tsan, build-asan, build-ubsan ("address,undefined" in build-asan-ubsan). No Wine, no
# Windows.
#   test-sanitizers.sh [SET...]   (thread and address when none is named)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || set -- thread address

bash "$top/scripts/install-deps.sh"
for sanitizers in "$@"; do
  name=""
  [[ ",$sanitizers," == *,thread,* ]] && name+=-tsan
  [[ ",$sanitizers," == *,address,* ]] && name+=-asan
  [[ ",$sanitizers," == *,undefined,* || ",$sanitizers," == *,float-cast-overflow,* ]] && name+=-ubsan
  build="$top/build${name:--sanitize}"
  echo "== sanitizers: $sanitizers ($build)"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DBRINMOSS_SANITIZE=$sanitizers"
  cmake --build "$build" -j "$(nproc)"
  (cd "$build" && ctest -L sanitize --output-on-failure -j "$(nproc)")
done
