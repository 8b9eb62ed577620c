#!/usr/bin/env bash
# The main job: builds the daemon and shows it starting. Until the sandbox is complete this
# runs the daemon's own start-up checks, so a person sees it work or fail with its message.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
scripts/build.sh plain

echo "== osmira-tun-service start-up checks =="
echo "\$ build/src/tun_service/osmira-tun-service --owner-uid 0"
set +e
build/src/tun_service/osmira-tun-service --owner-uid 0
echo "(exit status $?)"
echo "\$ build/src/tun_service/osmira-tun-service --owner-uid 501"
build/src/tun_service/osmira-tun-service --owner-uid 501
echo "(exit status $?)"
