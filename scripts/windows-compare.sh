#!/usr/bin/env bash
# Runs the Windows builds of tsrctl and tsrinstall under Wine in the cases
# that need no device, and compares what they print and their exit codes
# with the Linux builds of the same tools in the same cases: once with
# stdout and stderr going to files (the UTF-8 bytes the tools write to a
# pipe), once on a console (a pseudo-terminal, where Wine gives the program
# a console and the tools write through it).
# Usage: windows-compare.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR
set -euo pipefail
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$win/wineprefix}
export LC_ALL=C.UTF-8
work=$(mktemp -d "${TMPDIR:-/tmp}/tsr-wincompare.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root" "$work/wine"

# A machine with no Tessora device: on Linux a fresh machine root with no
# tsrhost serving it; under Wine a prefix where nothing installed the driver.
linux_run() { # TOOL ARGS...
  local tool=$1
  shift
  env TESSORA_ROOT="$work/root" "$linux/$tool" "$@"
}
wine_run() { # TOOL ARGS...
  local tool=$1
  shift
  (cd "$work/wine" && "$wine" "$win/$(basename "$tool").exe" "$@")
}

# The first start of a prefix prints Wine's own messages; not the tool's.
wine_run windows/control-tool/tsrctl >/dev/null 2>&1 || true

cases=(
  "windows/control-tool/tsrctl"
  "windows/control-tool/tsrctl frobnicate"
  "windows/control-tool/tsrctl status"
  "windows/installer/tsrinstall"
  "windows/installer/tsrinstall status"
)

failed=0
show() { # FILE: the bytes, for a report
  od -An -c "$1" | head -n 12
}
for c in "${cases[@]}"; do
  read -r -a argv <<<"$c"
  name="$(basename "${argv[0]}") ${argv[*]:1}"
  # To files.
  set +e
  linux_run "${argv[@]}" >"$work/l.out" 2>"$work/l.err"
  lc=$?
  wine_run "${argv[@]}" >"$work/w.out" 2>"$work/w.err"
  wc=$?
  set -e
  if cmp -s "$work/l.out" "$work/w.out" && cmp -s "$work/l.err" "$work/w.err" && [ "$lc" = "$wc" ]; then
    echo "same   to files:   $name (exit $lc, $(wc -c <"$work/l.out") + $(wc -c <"$work/l.err") bytes)"
  else
    echo "DIFFER to files:   $name (exit $lc on Linux, $wc under Wine)"
    for s in out err; do
      cmp -s "$work/l.$s" "$work/w.$s" && continue
      echo "  std$s on Linux:"
      show "$work/l.$s"
      echo "  std$s under Wine:"
      show "$work/w.$s"
    done
    failed=1
  fi

  # On a console. Wine's console hides the cursor around each write
  # (ESC[?25l ... ESC[?25h) and ends lines with CR LF; those are the
  # console's, not the tool's, and are taken out before comparing.
  set +e
  script -qefc "$(printf '%q ' env TESSORA_ROOT="$work/root" "$linux/${argv[0]}" "${argv[@]:1}")" /dev/null \
    </dev/null >"$work/l.tty"
  lc=$?
  (cd "$work/wine" && script -qefc "$(printf '%q ' "$wine" "$win/$(basename "${argv[0]}").exe" "${argv[@]:1}")" \
    /dev/null </dev/null >"$work/w.tty")
  wc=$?
  set -e
  for f in l w; do
    sed -e 's/\x1b\[?25[lh]//g' -e 's/\r//g' "$work/$f.tty" >"$work/$f.tty.text"
  done
  if cmp -s "$work/l.tty.text" "$work/w.tty.text" && [ "$lc" = "$wc" ]; then
    echo "same   on console: $name (exit $lc, $(wc -c <"$work/l.tty.text") bytes)"
  else
    echo "DIFFER on console: $name (exit $lc on Linux, $wc under Wine)"
    echo "  Linux:"
    show "$work/l.tty"
    echo "  Wine:"
    show "$work/w.tty"
    failed=1
  fi
done
exit $failed
