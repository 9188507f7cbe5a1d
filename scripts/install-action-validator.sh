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
  "$(dirname "${BASH_SOURCE[0]}")/npm-install-once.sh" install-action-validator "$package" "$version" "$cache"
fi
[[ -x "$validator" ]] || { echo "install-action-validator: no validator in $cache" >&2; exit 1; }
echo "$validator"
