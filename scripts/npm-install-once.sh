#!/usr/bin/env bash
# Installs one npm package at a fixed version into a cache folder outside the
# source tree; the callers run it only while the program they want is not
# there yet. Everything it prints goes to stderr, so that a caller's standard
# output stays the path it prints.
#   npm-install-once.sh CALLER PACKAGE VERSION CACHE
set -euo pipefail
caller=$1 package=$2 version=$3 cache=$4
command -v npm >/dev/null || { echo "$caller: npm is needed" >&2; exit 1; }
mkdir -p "$cache"
echo "$caller: installing $package@$version into $cache" >&2
npm install --prefix "$cache" --no-save --no-audit --no-fund --loglevel=error \
  "$package@$version" >&2
