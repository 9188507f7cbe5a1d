#!/usr/bin/env bash
# Installs, from Debian's packages and only when missing, what building and
# testing need beyond a fresh machine's compilers, CMake and GoogleTest.
set -euo pipefail
missing=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# The static aarch64 build and its emulation, and the container image check
# (runc: crun refuses this host's cgroups; catatonit: podman run --init);
# the package checks (dpkg-dev: dpkg-shlibdeps for the .deb's Depends;
# devscripts: hardening-check; python3 reads compile_commands.json).
for pkg in cmake g++ clang libgtest-dev libbenchmark-dev libclang-rt-14-dev file curl git make iproute2 ruby \
    g++-aarch64-linux-gnu qemu-user-static podman runc catatonit dpkg-dev lintian devscripts python3; do
  have_pkg "$pkg" || missing+=("$pkg")
done
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
