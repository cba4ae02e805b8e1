#!/usr/bin/env bash
# Fails unless each given Windows executable imports only DLLs that are part
# of Windows itself, so the file runs alone (as the agent's copy must).
# Usage: scripts/check-windows-imports.sh <file.exe>...
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8

# Windows' own DLLs (lower case); api-ms-win-* sets are Windows' too.
system_dlls=" advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll d2d1.dll d3d11.dll
  d3d9.dll dwmapi.dll dwrite.dll dxgi.dll gdi32.dll imm32.dll iphlpapi.dll kernel32.dll msvcrt.dll
  netapi32.dll ntdll.dll ole32.dll oleaut32.dll rpcrt4.dll secur32.dll setupapi.dll shcore.dll
  shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll version.dll winhttp.dll winmm.dll
  ws2_32.dll wtsapi32.dll authz.dll mpr.dll normaliz.dll"
system_dlls=" $(tr -s ' \n' '  ' <<<"$system_dlls") "
objdump=x86_64-w64-mingw32-objdump
status=0
for exe in "$@"; do
  mapfile -t dlls < <($objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u)
  [ ${#dlls[@]} -gt 0 ] || { echo "check-windows-imports: no import table in $exe" >&2; status=1; continue; }
  foreign=()
  for dll in "${dlls[@]}"; do
    case $dll in api-ms-win-*) continue ;; esac
    [[ $system_dlls == *" $dll "* ]] || foreign+=("$dll")
  done
  if [ ${#foreign[@]} -gt 0 ]; then
    echo "check-windows-imports: $exe needs DLLs Windows does not have: ${foreign[*]}" >&2
    status=1
  else
    echo "check-windows-imports: $(basename "$exe") imports only Windows DLLs: ${dlls[*]}"
  fi
done
exit $status
