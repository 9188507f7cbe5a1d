#!/usr/bin/env bash
# Installs each .deb given on this machine, then removes and purges it, and
# checks what its maintainer scripts leave at each step, without systemctl:
# the unit enabled on installation (the link in multi-user.target.wants and
# deb-systemd-helper's record of it), the links and the record kept on
# removal, and both gone after a purge. It runs only where systemd is not
# process 1 (a container, a CI machine): there the scripts enable but start
# nothing, and nothing here starts a service on the host's port 8080. It
# needs root, and refuses to touch a vantrel the machine already has.
#   scripts/check-deb-scripts.sh DEB...
set -euo pipefail
say() { echo "check-deb-scripts: $*"; }
fail() { echo "check-deb-scripts: FAIL: $*" >&2; exit 1; }

if [[ -d /run/systemd/system ]]; then
  say "skipped: systemd runs this machine, and installing would start the service on port 8080"
  exit 0
fi
[[ $(id -u) -eq 0 ]] || { say "skipped: installing a package needs root"; exit 0; }
if dpkg-query -W -f='${Status}' vantrel 2>/dev/null | grep -q 'installed\|config-files'; then
  say "skipped: this machine has a vantrel package of its own"
  exit 0
fi

wants=/etc/systemd/system/multi-user.target.wants/vantrel.service
state=/var/lib/systemd/deb-systemd-helper-enabled
dpkg_locked() { flock /tmp/vantrel-dpkg.lock "$@"; }
log=$(mktemp)
for deb in "$@"; do
  name=$deb
  trap 'dpkg_locked dpkg --purge vantrel >/dev/null 2>&1 || true' EXIT
  dpkg_locked dpkg -i "$deb" >/dev/null 2>"$log" || { cat "$log" >&2; fail "$name: dpkg -i failed"; }
  [[ -x /usr/bin/vantrel ]] || fail "$name: no /usr/bin/vantrel after installing"
  [[ -L $wants ]] || fail "$name: installing did not enable the unit (no $wants)"
  [[ $(readlink -f "$wants") == $(readlink -f /usr/lib/systemd/system/vantrel.service) ]] ||
    fail "$name: $wants points at $(readlink "$wants"), not the packaged unit"
  grep -qx "$wants" "$state/vantrel.service.dsh-also" ||
    fail "$name: deb-systemd-helper keeps no record of $wants"
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) != /usr/bin/vantrel ]] ||
      fail "$name: /usr/bin/vantrel runs (${exe%/exe}), though no systemd is here to start it"
  done

  dpkg_locked dpkg -r vantrel >/dev/null
  [[ ! -e /usr/bin/vantrel && ! -e /usr/lib/systemd/system/vantrel.service ]] || fail "$name: removal left the binary or the unit"
  [[ -L $wants && -f $state/vantrel.service.dsh-also ]] ||
    fail "$name: removal dropped the enable link or its record (the operator's choice is kept until a purge)"

  dpkg_locked dpkg -P vantrel >/dev/null
  trap - EXIT
  [[ ! -e $wants && ! -L $wants ]] || fail "$name: the purge left $wants"
  ! compgen -G "$state/*vantrel*" >/dev/null || fail "$name: the purge left $(echo "$state"/*vantrel*)"
  [[ ! -e /usr/share/doc/vantrel ]] || fail "$name: the purge left /usr/share/doc/vantrel"
  say "$name: installed (unit enabled, nothing started), removed (link kept), purged (nothing left)"
done
rm -f "$log"
