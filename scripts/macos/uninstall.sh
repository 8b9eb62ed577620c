#!/usr/bin/env bash
# Removes the TUN service LaunchDaemon and everything it installed:
#
#   sudo scripts/macos/uninstall.sh
#
# Stops the daemon (launchd takes the proxy core with it), then removes the property list,
# the installation directory with its run directory, and the socket directory.
#
# Stopping the daemon during a proxy session leaves the DNS recovery record in the run
# directory; the daemon repairs the system DNS from it when it next starts. Deleting the
# record then would leave the machine's DNS pointing at the stopped proxy, so in that case the
# daemon is started once more, the record waited for, and only then is everything removed.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/macos/common.sh

(($# == 0)) || { echo "usage: sudo $0" >&2; exit 2; }
require_root_on_macos

stop_service
if [[ -e "$RECOVERY_RECORD" ]]; then
  [[ -f "$PLIST" ]] || die "$RECOVERY_RECORD is left but $PLIST is gone; reinstall, then uninstall"
  echo "repairing the system DNS from the recovery record first" >&2
  launchctl bootstrap system "$PLIST" || die "could not start $LABEL to repair the DNS"
  if ! wait_for_dns_repair 30; then
    die "the DNS recovery record stayed; nothing removed (see: log show --last 5m --predicate 'process == \"osmira-tun-service\"')"
  fi
  stop_service
fi

launchctl disable "system/$LABEL" 2>/dev/null || true
rm -f "$PLIST"
rm -rf "$INSTALL_DIR"
rm -rf "$SOCKET_DIR"
echo "removed $LABEL"
