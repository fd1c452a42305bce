#!/usr/bin/env bash
# Checks the Windows program's file as Windows will see it: a 32-bit x86 PE32 GUI program for
# Vista or later, large-address-aware, importing only DLLs every Windows has, carrying the dialog,
# the icon group of four images and the manifest, its ANSI texts in Shift_JIS.
#   pe-check.sh BRINMOSS_EXE RESOURCES_DIR
set -euo pipefail
exe=$1 resources=$2
objdump=i686-w64-mingw32-objdump
command -v "$objdump" >/dev/null || { echo "$objdump not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

headers=$("$objdump" -f -p "$exe") || { echo "FAIL: $exe is not a PE file" >&2; exit 1; }
field() { awk -v name="$1" '$1 == name { print $2; exit }' <<<"$headers"; }

grep -q 'file format pei-i386' <<<"$headers" || fail "not a PE file for x86"
grep -q '^architecture: i386,' <<<"$headers" || fail "machine is not i386"
[ "$(field Magic)" = 010b ] || fail "not PE32 (magic $(field Magic))"
[ "$(field Subsystem)" = 00000002 ] || fail "subsystem $(field Subsystem), expected 2 (Windows GUI)"
# Large-address-aware (0x0020): up to 4 GB of address space on 64-bit Windows, not 2.
characteristics=$(field Characteristics)
[ $(( ${characteristics:-0} & 0x20 )) -ne 0 ] || fail "not large-address-aware (characteristics $characteristics)"
# FFmpeg needs Vista: 6.0 makes an older Windows refuse the file itself.
subsystem_version="$(field MajorSubsystemVersion).$(field MinorSubsystemVersion)"
[ "$subsystem_version" = 6.0 ] || fail "subsystem version $subsystem_version, expected 6.0"

# Imports: system DLLs only; a MinGW runtime or FFmpeg DLL here would be missing on the user's machine.
system_dlls=" kernel32.dll user32.dll gdi32.dll comdlg32.dll comctl32.dll msvcrt.dll bcrypt.dll advapi32.dll "
imports=$(sed -n 's/^\tDLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
for required in kernel32.dll user32.dll comdlg32.dll comctl32.dll; do
  grep -qx "$required" <<<"$imports" || fail "$required not imported"
done
for dll in $imports; do
  [[ "$system_dlls" == *" $dll "* ]] || fail "imports $dll, which Windows does not have"
done

# Vista is the oldest Windows the file claims: none of the system calls that came later, which newer
# libraries and runtimes are known to reach for (Windows 7, 8 and 10), may be imported.
newer_than_vista="TryAcquireSRWLockExclusive TryAcquireSRWLockShared GetCurrentProcessorNumberEx
  GetActiveProcessorCount GetLogicalProcessorInformationEx GetSystemTimePreciseAsFileTime CreateFile2
  WaitOnAddress WakeByAddressSingle WakeByAddressAll SetThreadDescription GetThreadDescription
  SetDefaultDllDirectories AddDllDirectory PrefetchVirtualMemory"
imported_calls=$(awk '/^\tDLL Name:/ { in_list = 1; next } in_list && /^\t[0-9a-f]+\t/ { print $3 }' <<<"$headers")
for call in $newer_than_vista; do
  if grep -qx "$call" <<<"$imported_calls"; then fail "imports $call, which Windows Vista lacks"; fi
done

# Resources as type:name size, in objdump's hex (types: 3 icon image, 5 dialog, 14 icon group,
# 24 manifest).
resources_found=$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$headers" | awk '
  { id = $4; size = $6; sub(/,$/, "", id); sub(/,$/, "", size) }
  /^[0-9a-f]+   Entry: ID:/   { type = id }
  /^[0-9a-f]+     Entry: ID:/ { name = id }
  /Leaf: Addr:/               { print type ":" name, size }')
has_resource() { grep -q "^$1 " <<<"$resources_found"; }
has_resource 0x000005:0x000065 || fail "no dialog 101"
has_resource 0x00000e:0x00006b || fail "no icon group 107"
icons=$(grep -c '^0x000003:' <<<"$resources_found" || true)
[ "$icons" -eq 4 ] || fail "$icons icon images, expected 4 (96, 48, 32, 16 pixels)"
manifest_size=$(printf '0x%06x' "$(stat -c %s "$resources/brinmoss.manifest")")
grep -qx "0x000018:0x000001 $manifest_size" <<<"$resources_found" ||
  fail "no manifest 1 of brinmoss.manifest's size"

# The message boxes' texts are ANSI strings shown through code page 932: the error caption "えらー"
# must be in the file as its Shift_JIS bytes, 82 a6 82 e7 81 5b (the dialog resource is UTF-16).
LC_ALL=C grep -qaP '\x82\xa6\x82\xe7\x81\x5b' "$exe" || fail "the error caption is not in Shift_JIS"

if [ $failed -ne 0 ]; then
  printf 'imports:\n%s\nresources:\n%s\n' "$imports" "$resources_found" >&2
  exit 1
fi
echo "PE32 GUI, subsystem $subsystem_version, imports: $(echo $imports)"
