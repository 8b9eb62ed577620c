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

readonly LOG_FILE="/Library/Logs/com.osmira.tun-service.log"

service_loaded() {
  launchctl print "system/$LABEL" >/dev/null 2>&1
}

# Waits up to $1 seconds until launchd no longer knows the job; fails if it still does.
# bootout returns before launchd has finished with the job, and a bootstrap in that window
# fails ("Bootstrap failed: 5: Input/output error").
wait_until_unloaded() {
  local tenths=$(($1 * 10))
  while service_loaded && ((tenths > 0)); do
    sleep 0.1
    tenths=$((tenths - 1))
  done
  ! service_loaded
}

# Stops the daemon and its proxy core: on launchd's SIGTERM the daemon ends a running session
# in order (the core ended, the DNS put back, the cache flushed) within the exit time-out.
stop_service() {
  if service_loaded; then
    launchctl bootout "system/$LABEL" || die "launchctl bootout system/$LABEL failed"
  fi
  wait_until_unloaded 30 || die "launchd still has system/$LABEL 30 s after bootout"
}

# Loads the installed property list into the system domain, which starts the daemon. Tried a
# few times: launchd may still be letting go of a job that was just booted out.
start_service() {
  local attempt
  for attempt in 1 2 3 4 5; do
    if launchctl bootstrap system "$PLIST"; then
      return 0
    fi
    echo "$(basename "$0"): launchctl bootstrap failed (attempt $attempt of 5)" >&2
    wait_until_unloaded 5 || true
    sleep 1
  done
  die "launchctl bootstrap system $PLIST failed; if System Settings > General > Login Items lists the service as not allowed in the background, allow it and run this again"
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
