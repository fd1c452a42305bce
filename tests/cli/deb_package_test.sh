#!/usr/bin/env bash
# The Debian package, as a user gets it: `cpack -G DEB` in the build folder, the package
# installed into this machine with apt-get (its dependencies resolved by apt from what
# dpkg-shlibdeps found), the installed /usr/bin/brinmoss-diff run on a generated pair, its
# manual page read with man -l, and the package removed again. Changes the machine: run by
# CI (.ci/run), not by ctest. Needs root or sudo.
#   deb_package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
cleanup() {
  if dpkg-query -W -f='${Status}' brinmoss-diff 2>/dev/null | grep -q 'install ok installed'; then
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q brinmoss-diff >/dev/null
  fi
  rm -rf "$work"
}
fail() { echo "deb_package_test: $*" >&2; exit 1; }
if dpkg-query -W -f='${Status}' brinmoss-diff 2>/dev/null | grep -q 'install ok installed'; then
  fail "brinmoss-diff is installed already; this test installs and removes its own"
fi
trap cleanup EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null)
package=$work/brinmoss-diff_${version}_amd64.deb
[ -f "$package" ] || fail "no $package: $(ls "$work")"

# Dependencies read from the binaries: the libraries' own packages, with versions.
depends=$(dpkg-deb -f "$package" Depends)
for library in libavcodec59 libavformat59 libopencv-core406 libpng16-16 libc6; do
  grep -qE "(^|, )$library \(>= " <<<"$depends" || fail "Depends lacks $library: $depends"
done
# Stills are read through FFmpeg: OpenCV's image codecs (and the libraries they bring) are not needed.
! grep -q imgcodecs <<<"$depends" || fail "Depends names OpenCV's image codecs: $depends"
contents=$(dpkg-deb -c "$package" | awk '{print $6}')
for file in ./usr/bin/brinmoss-diff ./usr/lib/brinmoss/brinmoss-diff-video.so \
            ./usr/share/man/man1/brinmoss-diff.1.gz ./usr/share/bash-completion/completions/brinmoss-diff; do
  grep -qx "$file" <<<"$contents" || fail "the package lacks $file: $contents"
done

"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 \
  --no-install-recommends "$package" >/dev/null
[ "$(command -v brinmoss-diff)" = /usr/bin/brinmoss-diff ] || fail "brinmoss-diff is not /usr/bin/brinmoss-diff"

ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=5:duration=1 -c:v ffv1 "$work/a.mkv"
ffmpeg -v error -i "$work/a.mkv" -vf "drawbox=x=4:y=4:w=8:h=8:color=black:t=fill:enable='eq(n,2)'" \
       -c:v ffv1 "$work/b.mkv"
set +e
/usr/bin/brinmoss-diff -q "$work/a.mkv" "$work/a.mkv"
same=$?
/usr/bin/brinmoss-diff --stats "$work/stats.csv" "$work/a.mkv" "$work/b.mkv" >"$work/summary.txt" 2>&1
differing=$?
set -e
[ "$same" = 0 ] || fail "the installed program on an input and itself: status $same"
[ "$differing" = 1 ] || fail "the installed program on a differing pair: status $differing: $(cat "$work/summary.txt")"
/usr/bin/brinmoss-diff --version | grep -q '^FFmpeg ' || fail "the installed --version names no FFmpeg"

MANWIDTH=100 man -l /usr/share/man/man1/brinmoss-diff.1.gz 2>/dev/null >"$work/man.txt"
grep -qF -- "--tolerance N" "$work/man.txt" || fail "the installed manual page lacks --tolerance: $(head -20 "$work/man.txt")"

"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q brinmoss-diff >/dev/null
[ ! -e /usr/bin/brinmoss-diff ] && [ ! -e /usr/lib/brinmoss ] || fail "files left after removing the package"
echo "deb_package_test: $(basename "$package") built, installed, run, its manual page read, removed"
