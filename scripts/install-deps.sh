#!/usr/bin/env bash
# Installs what building, running and testing Brinmoss needs on Debian 12, and only what is missing.
# Safe to run again: with everything present it does nothing but check.
#   install-deps.sh [PACKAGE...]         everything (further packages along, for the benchmarks say)
#   install-deps.sh --cli [PACKAGE...]   brinmoss-diff alone: building it (cmake -DBRINMOSS_TESTS=OFF),
#                                        its manual page and its Debian package
#   install-deps.sh --list [--cli]       the packages, one a line; installs nothing
set -euo pipefail

only_cli= list_only=
while [ $# -gt 0 ]; do
  case $1 in
    --cli) only_cli=1 ;;
    --list) list_only=1 ;;
    *) break ;;
  esac
  shift
done

cli_packages=(
  cmake g++ make pkg-config                   # native build
  libopencv-core-dev  # the frame type
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev  # reading videos, the difference video
  libpng-dev                                  # PNG stills without the video libraries
  help2man                                    # the manual page, from brinmoss-diff --help
  dpkg-dev file                               # cpack -G DEB: dependencies by dpkg-shlibdeps
)
packages=("${cli_packages[@]}")
if [ -z "$only_cli" ]; then
  packages+=(
    libgtest-dev                                # engine and command-line tests
    libopencv-dev                               # the tests look into videos with OpenCV's videoio
    wine64 wine64-tools libwine-dev             # Winelib build and Wine runtime
    g++-mingw-w64-i686 binutils-mingw-w64-i686  # the Windows program, its PE check
    nasm libz-mingw-w64-dev                     # Windows program: FFmpeg, OpenCV from Debian's sources
    wine32:i386                                 # running the Windows program (32-bit Wine)
    gcc-multilib                                # tests: failing reads preloaded into 32-bit Wine
    xvfb xauth xdotool xclip imagemagick x11-utils  # dialog tests, screenshots
    fonts-ipafont-gothic locales                # Japanese text in Wine
    ffmpeg                                      # test fixtures it writes, benchmarks
    chromium                                    # the command-line tool's HTML report, opened in tests
    strace                                      # tests: a run slowed at its renames, to interrupt it there
    slurm-wlm munge                             # tests: a batch on a Slurm cluster of this one machine
    man-db                                      # tests: the installed manual page read with man -l
    python3 libxml2-utils                       # tests: outputs parsed as JSON and XML
  )
fi
packages+=("$@")

if [ -n "$list_only" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  if [ -z "$only_cli" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386  # for wine32
  fi
  # Another package manager (an automatic update, say) may hold apt's locks for minutes: wait for
  # them. apt-get waits for the dpkg lock when told to, but "apt-get update" not for the package
  # lists' lock, so it is run again until it gets that. Settings go through env, so that they
  # survive sudo, which drops the caller's environment; C messages, so that the lock is recognised.
  lock_wait=600
  errors=$(mktemp)
  deadline=$((SECONDS + lock_wait))
  until "${sudo_cmd[@]}" env LC_ALL=C apt-get -q -o DPkg::Lock::Timeout=$lock_wait update 2>"$errors"; do
    if ! grep -q 'Could not get lock' "$errors" || [ $SECONDS -ge $deadline ]; then
      cat "$errors" >&2
      rm -f "$errors"
      exit 1
    fi
    [ -n "${waiting:-}" ] || echo "waiting for another package manager to finish with the package lists"
    waiting=1
    sleep 3
  done
  cat "$errors" >&2  # warnings, if any
  rm -f "$errors"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=$lock_wait \
    --no-install-recommends "${missing[@]}"
fi

# Wine takes its ANSI code page from the locale: ja_JP.UTF-8 gives code page 932.
if [ -z "$only_cli" ] && ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" sed -i 's/^# *\(ja_JP.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi
