#!/usr/bin/env bash
# Installs the TUN service as a macOS LaunchDaemon, or replaces an installed one:
#
#   sudo scripts/macos/install.sh --mihomo PATH [--owner-uid UID] [--service PATH]
#
#   --mihomo PATH    the proxy core binary to install
#   --owner-uid UID  the user who may use the service (default: the user who ran sudo)
#   --service PATH   the daemon binary (default: build/src/tun_service/osmira-tun-service)
#
# Both binaries are copied into the installation directory, root:wheel 0755, in a directory
# root:wheel 0755 that only root can change; the daemon refuses to start otherwise. A binary
# that carries the quarantine attribute (downloaded and not yet approved) is refused: root
# would run it at every boot. On Apple silicon, where the kernel runs no unsigned code, a
# copy without a valid signature gets an ad-hoc one. The LaunchDaemon property list goes to
# /Library/LaunchDaemons, root:wheel 0644, and is loaded into the system domain, which starts
# the daemon; an installed one is booted out first, and launchd is given the time to let go
# of it.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/macos/common.sh

usage() {
  echo "usage: sudo $0 --mihomo PATH [--owner-uid UID] [--service PATH]" >&2
  exit 2
}

mihomo=""
service="build/src/tun_service/osmira-tun-service"
owner_uid="${SUDO_UID:-}"
while (($#)); do
  case "$1" in
    --mihomo) (($# >= 2)) || usage; mihomo=$2; shift 2 ;;
    --owner-uid) (($# >= 2)) || usage; owner_uid=$2; shift 2 ;;
    --service) (($# >= 2)) || usage; service=$2; shift 2 ;;
    *) usage ;;
  esac
done

require_root_on_macos
[[ -n "$mihomo" ]] || usage
[[ "$owner_uid" =~ ^[0-9]+$ ]] || die "--owner-uid must be a numeric uid (none came from sudo)"
id "$owner_uid" >/dev/null 2>&1 || die "no user with uid $owner_uid"
for binary in "$service" "$mihomo"; do
  [[ -f "$binary" && -x "$binary" ]] || die "not an executable file: $binary"
  if xattr -p com.apple.quarantine "$binary" >/dev/null 2>&1; then
    die "$binary is quarantined (downloaded, not yet approved); check where it came from, then: xattr -d com.apple.quarantine $binary"
  fi
done
# Refuse to build on a directory someone could have swapped for a link.
for dir in "/Library/PrivilegedHelperTools" "$INSTALL_DIR"; do
  [[ ! -L "$dir" ]] || die "refusing to install through a symbolic link: $dir"
done

umask 022
stop_service

install -d -o root -g wheel -m 0755 "/Library/PrivilegedHelperTools"
install -d -o root -g wheel -m 0755 "$INSTALL_DIR"
# install_binary SOURCE NAME: copied under a temporary name, signed if it must be, then
# renamed: a half-written or unsigned binary never has the real name.
install_binary() {
  local copy="$INSTALL_DIR/.$2.new"
  install -o root -g wheel -m 0755 "$1" "$copy"
  if [[ "$(uname -m)" == "arm64" ]] && ! codesign --verify --strict "$copy" >/dev/null 2>&1; then
    codesign --force --sign - "$copy" || die "could not sign $2 ad hoc"
  fi
  mv -f "$copy" "$INSTALL_DIR/$2"
}
install_binary "$service" osmira-tun-service
install_binary "$mihomo" mihomo

plist_tmp=$(mktemp "/tmp/$LABEL.XXXXXX")
trap 'rm -f "$plist_tmp"' EXIT
# The uid is digits only (checked above), so it is safe in the substitution.
sed "s/@OWNER_UID@/$owner_uid/" "macos/$LABEL.plist.in" >"$plist_tmp"
plutil -lint "$plist_tmp" >/dev/null || die "the generated property list is not valid"
install -o root -g wheel -m 0644 "$plist_tmp" "$PLIST"

launchctl enable "system/$LABEL"
start_service
echo "installed $LABEL for uid $owner_uid; check it with: osmira-tun status"
echo "macOS 13 and later announce it as \"Background Items Added\"; it runs only while it stays allowed under System Settings > General > Login Items."
