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
# Their packages, looked up at once ("pkg[, pkg]: path" per file found); a file dpkg does not know
# under its own name (merged /usr, alternatives) is looked up under its real path.
mapfile -t files < <(echo "$used" | sort -u)
owners_of() { dpkg -S "$@" 2>/dev/null | grep -v '^diversion by ' || true; }
owners=$(owners_of "${files[@]}")
found=$(sed 's/^[^ ]*: //' <<<"$owners")
unknown=()
for file in "${files[@]}"; do
  grep -qxF "$file" <<<"$found" || unknown+=("$(readlink -f "$file")")
done
[ ${#unknown[@]} -eq 0 ] || owners+=$'\n'$(owners_of "${unknown[@]}")
unlisted=0
while IFS= read -r line; do
  [ -n "$line" ] || continue
  owner=${line%%: *}
  owner=${owner%%,*}
  owner=${owner%%:*}  # an architecture qualifier
  if ! grep -qx "$owner" <<<"$allowed"; then
    echo "the command-line build read ${line#*: }, from $owner, which install-deps.sh --cli does not install" >&2
    unlisted=1
  fi
done <<<"$owners"
[ "$unlisted" = 0 ] || fail "packages missing from install-deps.sh --cli (above)"
echo "cli_only_build_test: brinmoss-diff built with -DBRINMOSS_TESTS=OFF from the --cli packages alone"
