#!/usr/bin/env bash
# The command line alone: configures with -DBRINMOSS_TESTS=OFF in a build folder of its own,
# builds, and checks that nothing it read comes from a package that `install-deps.sh --cli`
# leaves out (GoogleTest, Wine, MinGW, OpenCV's other modules): every header the compiler
# read, every library the linker was given and every tool, traced to its Debian package,
# must be one of those packages or a dependency of theirs.
#   cli_only_build_test.sh [BUILD_DIR]   (default build-cli beside the sources)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-cli}
fail() { echo "cli_only_build_test: $*" >&2; exit 1; }

rm -rf "$build"
# OpenCV's own CMake files come with libopencv-dev, which --cli does not install: looked past,
# as on a machine without it.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRINMOSS_TESTS=OFF \
      -DCMAKE_DISABLE_FIND_PACKAGE_OpenCV=ON >/dev/null
cmake --build "$build" -j 8 >/dev/null

"$build/cli/brinmoss-diff" --version | grep -q '^FFmpeg ' || fail "the program built gives no FFmpeg version"
[ -s "$build/cli/brinmoss-diff.1.gz" ] || fail "no manual page was made"
for other in shell/Brinmoss.exe tests bench; do
  [ ! -e "$build/$other" ] || fail "the command-line build made $other"
done
if grep -iE '^[^#/].*(wine|gtest|mingw)' "$build/CMakeCache.txt"; then
  fail "the command-line build's configuration looked for the lines above"
fi

# The packages --cli installs and everything they depend on.
mapfile -t cli_packages < <(bash "$top/scripts/install-deps.sh" --list --cli)
allowed=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
            --no-breaks --no-replaces --no-enhances "${cli_packages[@]}" 2>/dev/null |
          grep -v '^ ' | sed 's/:.*//' | sort -u)

# What the build read: the compiler's dependency files, the libraries on the link lines, the tools.
used=$(
  find "$build" -name '*.o.d' -exec cat {} + | tr ' \\' '\n\n' | grep '^/usr/' || true
  find "$build" -name link.txt -exec cat {} + | tr ' ' '\n' | grep -E '^/usr/.*\.(so|a)(\.[0-9.]+)?$' || true
  command -v cmake c++ help2man dpkg-shlibdeps
)
unlisted=0
for file in $(echo "$used" | sort -u); do
  owner=$(dpkg -S "$file" 2>/dev/null || dpkg -S "$(readlink -f "$file")" 2>/dev/null || true)
  owner=${owner%%:*}
  owner=${owner%%,*}
  [ -n "$owner" ] || continue  # made by a package's scripts or the build itself
  if ! grep -qx "$owner" <<<"$allowed"; then
    echo "the command-line build read $file, from $owner, which install-deps.sh --cli does not install" >&2
    unlisted=1
  fi
done
[ "$unlisted" = 0 ] || fail "packages missing from install-deps.sh --cli (above)"
echo "cli_only_build_test: brinmoss-diff built with -DBRINMOSS_TESTS=OFF from the --cli packages alone"
