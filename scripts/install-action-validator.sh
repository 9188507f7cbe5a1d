#!/usr/bin/env bash
# Installs the GitHub Actions workflow validator that CI runs on
# .github/workflows/, from the npm registry, into a cache folder outside the
# source tree. Does nothing when it is already there. Prints the path of its
# command on standard output; everything else goes to stderr.
set -euo pipefail

package="@action-validator/cli"
version="0.6.0"
cache="${VANTREL_ACTION_VALIDATOR_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/vantrel/action-validator-$version}"
validator="$cache/node_modules/.bin/action-validator"

if [[ ! -x "$validator" ]]; then
  command -v npm >/dev/null || { echo "install-action-validator: npm is needed" >&2; exit 1; }
  mkdir -p "$cache"
  echo "install-action-validator: installing $package@$version into $cache" >&2
  npm install --prefix "$cache" --no-save --no-audit --no-fund --loglevel=error \
    "$package@$version" >&2
fi
[[ -x "$validator" ]] || { echo "install-action-validator: no validator in $cache" >&2; exit 1; }
echo "$validator"
