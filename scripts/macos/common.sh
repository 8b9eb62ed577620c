# Shared by install.sh and uninstall.sh: the installed layout, and the checks both make first.
# Sourced, never run.
# shellcheck shell=bash disable=SC2034

readonly LABEL="com.osmira.tun-service"
readonly INSTALL_DIR="/Library/PrivilegedHelperTools/com.osmira.tun-service"
readonly RUN_DIR="$INSTALL_DIR/run"
readonly SOCKET_DIR="/var/run/com.osmira.tun-service"
readonly PLIST="/Library/LaunchDaemons/com.osmira.tun-service.plist"
readonly RECOVERY_RECORD="$RUN_DIR/dns-backup.json"

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

require_root_on_macos() {
  [[ "$(uname -s)" == "Darwin" ]] || die "this script installs a macOS LaunchDaemon; run it on macOS"
  [[ "$(id -u)" == "0" ]] || die "run as root (sudo $0 ...)"
}

service_loaded() {
  launchctl print "system/$LABEL" >/dev/null 2>&1
}

# Stops the daemon and its proxy core (launchd kills the daemon's process group).
stop_service() {
  if service_loaded; then
    launchctl bootout "system/$LABEL" || die "launchctl bootout system/$LABEL failed"
  fi
}

# Waits up to $1 seconds for the DNS recovery record to go; fails if it stays.
wait_for_dns_repair() {
  local seconds=$1
  while [[ -e "$RECOVERY_RECORD" ]] && ((seconds > 0)); do
    sleep 1
    seconds=$((seconds - 1))
  done
  [[ ! -e "$RECOVERY_RECORD" ]]
}
