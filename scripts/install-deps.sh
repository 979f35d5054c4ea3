#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build lld libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev clang libclang-rt-14-dev
  python3 gnuplot-nox pkg-config libavahi-core-dev avahi-utils avahi-daemon dbus-daemon python3-zeroconf
  iproute2 g++-mingw-w64-x86-64-posix wine64 libcli11-dev nlohmann-json3-dev libsoxr-dev libsndfile1-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # avahi-daemon is for tests inside network namespaces only: the package
  # must not start it on this machine's own network.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    own_policy=1
  fi
  apt-get install -y -qq "${missing[@]}"
  if [ "$own_policy" = 1 ]; then rm -f "$policy"; fi
fi
