#!/usr/bin/env bash
# The dependency check (cmake/check_layers.cmake) over small trees of three
# libraries, low to high: base, mid, top. Each row writes the files and what
# each library compiles and links, runs the check and expects it to pass or to
# fail naming the fault.
# Usage: layers_test.sh <cmake> <source root> <scratch folder>
set -uo pipefail
cmake=$1 root=$2 scratch=$3

# expected | files ("path:include,include" separated by spaces) | links ("lib=dep,dep") | message
cases=(
  "pass|base/b.cpp: mid/m.cpp:base/b.h top/t.cpp:mid/m.h,base/b.h|mid=base top=mid,base|"
  "fail|base/b.cpp:top/t.h mid/m.cpp:base/b.h top/t.cpp|mid=base|base/b.cpp includes top/ (above base)"
  "fail|base/b.cpp: mid/m.cpp top/t.cpp:mid/m.h|mid=base top=mid|lumvale_mid links lumvale_base, which none of its files includes"
  "fail|base/b.cpp: mid/m.cpp:base/b.h top/t.cpp:mid/m.h,base/b.h|mid=base top=mid|top/t.cpp includes base/, which lumvale_top does not link"
  "fail|base/b.cpp: mid/m.cpp:base/b.h top/t.cpp:mid/m.h|mid=base,top top=mid|lumvale_mid links lumvale_top (not below mid)"
  # A header of the library's own folder counts once a compiled file includes it.
  "pass|base/b.cpp: mid/m.cpp:mid/m.h mid/m.h:base/b.h top/t.cpp|mid=base|"
  "fail|base/b.cpp: mid/m.cpp:mid/m.h mid/m.h:base/b.h top/t.cpp|mid=|mid/m.h includes base/, which lumvale_mid does not link"
  # A file this build does not compile (.skip: listed nowhere) neither needs a link nor justifies one.
  "pass|base/b.cpp: mid/m.cpp mid/extra.cpp.skip:base/b.h top/t.cpp|mid=|"
  "fail|base/b.cpp: mid/m.cpp mid/extra.cpp.skip:base/b.h top/t.cpp|mid=base|lumvale_mid links lumvale_base, which none of its files includes"
  # Only the lowest library talks to the system: above it no system header
  # (any case, any file of the folder) and no local time call; the standard
  # headers are for everyone.
  "pass|base/b.cpp:<unistd.h>,<sys/stat.h>,<windows.h>,=t=localtime_r(s); mid/m.cpp:base/b.h,<ctime>,<cstdio>,<string> top/t.cpp|mid=base|"
  "fail|base/b.cpp: mid/m.cpp:base/b.h,<sys/stat.h> top/t.cpp|mid=base|mid/m.cpp includes <sys/stat.h>, a system header (only base talks to the system)"
  "fail|base/b.cpp: mid/m.cpp top/t.cpp top/t.h:<Windows.h>||top/t.h includes <Windows.h>, a system header"
  "fail|base/b.cpp: mid/m.cpp:<ctime>,=t=localtime_r(s); top/t.cpp||mid/m.cpp calls localtime_r (only base talks to the system)"
)

failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r expected files links message <<<"$row"
  src="$scratch/src"
  rm -rf "$scratch"
  mkdir -p "$src/base" "$src/mid" "$src/top"
  declare -A compiled=([base]="" [mid]="" [top]="")
  for entry in $files; do
    path=${entry%%:*} includes=${entry#*:}
    file="$src/${path%.skip}"
    if [ "$path" = "$entry" ]; then includes=; fi
    : >"$file"
    # "<x.h>": a system include; "=code": a line of code; else a quoted include.
    for include in ${includes//,/ }; do
      case $include in
        '<'*) echo "#include $include" ;;
        =*) echo "${include#=}" ;;
        *) echo "#include \"$include\"" ;;
      esac >>"$file"
    done
    if [ "$path" = "${path%.skip}" ]; then compiled[${path%%/*}]+="$file;"; fi
  done
  {
    echo "set(layers base mid top)"
    for lib in base mid top; do echo "set(layer_sources_$lib \"${compiled[$lib]}\")"; done
    for entry in $links; do echo "set(layer_links_${entry%%=*} \"${entry#*=}\")" | tr , ';'; done
  } >"$scratch/layers.cmake"
  if "$cmake" -DSOURCE_DIR="$src" -DLAYERS_FILE="$scratch/layers.cmake" -P "$root/cmake/check_layers.cmake" \
      >"$scratch/log" 2>&1; then
    got=pass
  else
    got=fail
  fi
  if [ "$got" != "$expected" ]; then
    echo "FAILED: $files | $links: the check should $expected, did $got"
    cat "$scratch/log"
    failures=$((failures + 1))
  elif [ -n "$message" ] && ! tr -s ' \n' ' ' <"$scratch/log" | grep -qF "$message"; then
    echo "FAILED: $files | $links: the check does not say '$message'"
    cat "$scratch/log"
    failures=$((failures + 1))
  else
    echo "ok: $files | $links: $got"
  fi
  unset compiled
done
rm -rf "$scratch"
exit $((failures > 0))
