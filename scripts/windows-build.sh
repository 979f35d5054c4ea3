#!/usr/bin/env bash
# Builds the product for Windows with the mingw-w64 cross toolchain, into
# build-windows/:
#   1. compiles every driver source for x86-64 kernel mode against
#      platform/include (objects only: linking a .sys needs the Windows kits);
#   2. builds and runs (under Wine) the cross-check of platform/include
#      against the toolchain's own Windows headers;
#   3. builds tsrctl.exe and tsrinstall.exe against the toolchain's own
#      headers and import libraries;
#   4. runs both tools under Wine where no device is needed and compares
#      stdout, stderr and exit code byte for byte with the Linux build of the
#      same tool (from build/, which scripts/test.sh builds first).
# Every step says what it did; any failure stops the script with a message.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
linux=${TESSORA_LINUX_BUILD:-$root/build}
mkdir -p "$out"

say() { printf 'windows-build: %s\n' "$*"; }
die() {
  printf 'windows-build: FAILED: %s\n' "$*" >&2
  exit 1
}
trap 'die "line $LINENO of scripts/windows-build.sh failed"' ERR

cxx=$(command -v x86_64-w64-mingw32-g++-posix || true)
[ -n "$cxx" ] || die "x86_64-w64-mingw32-g++-posix is missing (bash scripts/install-deps.sh installs it)"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || die "$wine is missing (bash scripts/install-deps.sh installs wine64)"
jobs=$(nproc)

# --- 1. The driver, for x86-64 Windows kernel mode ---------------------------
# Freestanding, no exceptions, no RTTI, no red zone (interrupts use the
# kernel stack), no C++ library linked; the target gives the Windows calling
# convention and LLP64 type sizes.
# Each subsystem folder's headers are found by name, as the driver's own
# build finds them.
dsrc=$root/windows/driver/src
kflags=(-std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -mno-red-zone
  -fno-asynchronous-unwind-tables -Wall -Wextra -Werror -I"$root/platform/include")
for d in wire/include engine engine/include config trace shared endpoint adapter control; do
  [ -d "$dsrc/$d" ] || die "windows/driver/src/$d is missing"
  kflags+=(-I"$dsrc/$d")
done
mkdir -p "$out/driver"
rm -f "$out"/driver/*.obj
mapfile -t srcs < <(find "$dsrc" -name '*.cpp' | sort)
[ ${#srcs[@]} -gt 0 ] || die "no driver sources under windows/driver/src"
[ "$(printf '%s\n' "${srcs[@]}" | xargs -n1 basename | sort | uniq -d)" = "" ] ||
  die "two driver sources share a file name (their objects would collide)"
printf '%s\n' "${srcs[@]}" | xargs -P "$jobs" -I{} sh -c \
  'f={}; "$0" "$@" -c "$f" -o "'"$out"'/driver/$(basename "$f" .cpp).obj" || exit 255' "$cxx" "${kflags[@]}" ||
  die "a driver source does not compile for Windows kernel mode"
# What the objects need from outside: the kernel's exports, never the C++
# library (its global new and delete, std:: code, type information, the
# exception runtime). The one compiler hook they name is __cxa_pure_virtual,
# GCC's filler for a pure virtual function's slot (the kit's compiler names
# _purecall there, which the kit's libraries define); an image linked from
# these objects would define it.
runtime=$(x86_64-w64-mingw32-nm -u "$out"/driver/*.obj | awk '{print $2}' |
  grep -E '^(_ZSt|_ZNSt|_ZNKSt|_ZTI|_ZTS|_Znw|_Zna|_Zdl|_Zda|__cxa_|_Unwind|__gxx_personality)' |
  grep -v '^__cxa_pure_virtual$' | sort -u || true)
[ -z "$runtime" ] || die "the driver objects need the C++ runtime: $runtime"
say "driver: ${#srcs[@]} sources compiled for x86-64 Windows kernel mode into build-windows/driver/*.obj (not linked: a .sys needs the Windows kits)"

# --- 2. The cross-check of our Windows headers -----------------------------
export WINEPREFIX=$out/wineprefix WINEDEBUG=-all
cc=$out/headercheck
python3 "$root/platform/crosscheck/generate.py" --root "$root" --out "$cc" --cxx "$cxx" --clang clang++ ||
  die "the header cross-check could not be generated"
hflags=(-std=c++20 -O0 -w -static -I"$root/platform/crosscheck")
read -r -a kside <"$cc/flags_kernel.txt" || [ ${#kside[@]} -gt 0 ]
"$cxx" "${hflags[@]}" -I"$root/platform/include" -shared "$cc/ours.cpp" -o "$cc/ours.dll" &
p1=$!
"$cxx" "${hflags[@]}" -shared "$cc/theirs_user.cpp" -o "$cc/theirs_user.dll" -lksguid -luuid &
p2=$!
"$cxx" "${hflags[@]}" "${kside[@]}" -shared "$cc/theirs_kernel.cpp" -o "$cc/theirs_kernel.dll" -lksguid -luuid ||
  die "the toolchain's kernel-mode table does not build"
wait $p1 || die "our headers' table does not build"
wait $p2 || die "the toolchain's user-mode table does not build"
"$cxx" "${hflags[@]}" "$root/platform/crosscheck/check.cpp" "$cc/ours.dll" "$cc/theirs_user.dll" \
  "$cc/theirs_kernel.dll" -o "$cc/headercheck.exe" || die "the header cross-check does not build"
(cd "$cc" && "$wine" headercheck.exe >"$cc/report.txt" 2>"$cc/wine.err") || {
  cat "$cc/report.txt"
  die "our Windows headers disagree with the toolchain's (build-windows/headercheck/report.txt)"
}
grep -E '^allowed' "$cc/report.txt" | sed 's/^/  /' || true
tail -n 3 "$cc/report.txt" | sed 's/^/  /'
say "headers: our Windows headers agree with the toolchain's (build-windows/headercheck/report.txt)"

# --- 3. The tools, against the toolchain's own headers ----------------------
# windows/sdk-compat stands in for what the Windows SDK has and the
# toolchain lacks (a header, a value, an import), for this build only.
tflags=(-std=c++20 -O2 -municode -Wall -Wextra -Werror -I"$root/windows/sdk-compat" -I"$root/windows/control-tool")
mkdir -p "$out/tools"
x86_64-w64-mingw32-dlltool -d "$root/windows/sdk-compat/newdev.def" -l "$out/tools/libnewdev-sdk.a" ||
  die "the import library of windows/sdk-compat/newdev.def does not build"
tsrcs=("$root"/windows/control-tool/*.cpp "$root"/windows/installer/tsrinstall.cpp)
printf '%s\n' "${tsrcs[@]}" | xargs -P "$jobs" -I{} sh -c \
  'f={}; "$0" "$@" -c "$f" -o "'"$out"'/tools/$(basename "$f" .cpp).o" || exit 255' "$cxx" "${tflags[@]}" ||
  die "a tool's source does not compile against the toolchain's headers"
ctl=()
for f in "$root"/windows/control-tool/*.cpp; do ctl+=("$out/tools/$(basename "$f" .cpp).o"); done
"$cxx" -municode -static "${ctl[@]}" -o "$out/tsrctl.exe" \
  -lsetupapi -lcfgmgr32 -ldnsapi -lntdll -lbcrypt -ladvapi32 -lksguid -lkernel32 ||
  die "tsrctl.exe does not link against the toolchain's import libraries"
"$cxx" -municode -static "$out/tools/tsrinstall.o" -o "$out/tsrinstall.exe" \
  -lsetupapi -lcfgmgr32 -lnewdev "$out/tools/libnewdev-sdk.a" -lbcrypt -ladvapi32 -lkernel32 ||
  die "tsrinstall.exe does not link against the toolchain's import libraries"
say "tools: build-windows/tsrctl.exe and build-windows/tsrinstall.exe built against the toolchain's headers"

# --- 4. The tools under Wine, against their Linux builds --------------------
[ -x "$linux/windows/control-tool/tsrctl" ] && [ -x "$linux/windows/installer/tsrinstall" ] ||
  die "the Linux tools are not built in $linux (run scripts/test.sh, or cmake --build build)"
bash "$root/scripts/windows-compare.sh" "$out" "$linux" || die "the tools under Wine differ from their Linux builds"
say "done"
