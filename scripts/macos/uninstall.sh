#!/usr/bin/env bash
# Removes the TUN service LaunchDaemon and everything it installed:
#
#   sudo scripts/macos/uninstall.sh
#
# Stops the daemon (the proxy core goes with it), then removes the property list,
# the installation directory with its run directory, the socket directory and the log.
#
# A proxy session that runs then is ended by the daemon on launchd's SIGTERM as a client stop
# would end it (proxy core ended, DNS put back, cache flushed); its temporary DNS setting
# would vanish with the daemon in any case. The daemon never writes the DNS recovery record
# of the run directory: one is there only if an earlier version of the service left it, and
# the daemon applies and deletes it when it starts. Deleting it unapplied would leave that
# network service's DNS pointing at a proxy that is gone, so then the daemon is started once
# more, the record waited for, and only then is everything removed.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/macos/common.sh

(($# == 0)) || { echo "usage: sudo $0" >&2; exit 2; }
require_root_on_macos

stop_service
if [[ -e "$RECOVERY_RECORD" ]]; then
  [[ -f "$PLIST" ]] || die "$RECOVERY_RECORD is left but $PLIST is gone; reinstall, then uninstall"
  echo "repairing the system DNS from the recovery record first" >&2
  start_service
  if ! wait_for_dns_repair 30; then
    die "the DNS recovery record stayed; nothing removed (the daemon's reason, if it gave one, is in $LOG_FILE)"
  fi
  stop_service
fi

launchctl disable "system/$LABEL" 2>/dev/null || true
rm -f "$PLIST"
rm -rf "$INSTALL_DIR"
rm -rf "$SOCKET_DIR"
rm -f "$LOG_FILE"
echo "removed $LABEL"
