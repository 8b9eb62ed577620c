#!/usr/bin/env bash
# The main job: builds everything, then runs one whole TUN session in the Linux sandbox (private
# mount, network and PID namespaces; loopback only, nothing leaves the machine and nothing is
# written to the host's file system) and prints each step.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
scripts/build.sh plain

root=$(pwd)
if [[ $(id -u) -ne 0 ]]; then
  SUDO=sudo
else
  SUDO=
fi
exec $SUDO build/sandbox/osmira-sandbox \
  --service "$root/build/src/tun_service/osmira-tun-service" \
  --core "$root/build/sandbox/stand_in_core/osmira-stand-in-core" \
  --bind "$root" \
  -- sh "$root/sandbox/demo/demo_inside.sh" "$root/build" "$root"
