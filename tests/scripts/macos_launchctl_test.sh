#!/usr/bin/env bash
# The install scripts' handling of launchd, against a stand-in launchctl: after bootout the
# job lingers for a while, and a bootstrap while it lingers fails as launchd's does
# ("Bootstrap failed: 5: Input/output error"). stop_service must wait until the job is gone,
# so the bootstrap that follows succeeds at its first try; a bootstrap that keeps failing is
# given up after a bounded number of tries, with a message.
#
#   tests/scripts/macos_launchctl_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/macos/common.sh

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
# The stand-in: files in $state say whether the job is loaded, for how many more looks it
# lingers after a bootout, whether it never goes, and whether bootstrap is broken for good.
launchctl() {
  case $1 in
    print)
      [[ -f $state/stuck ]] && return 0
      if [[ -f $state/lingering ]]; then
        local left
        left=$(<"$state/lingering")
        if ((left > 0)); then echo $((left - 1)) >"$state/lingering"; return 0; fi
        rm "$state/lingering" "$state/loaded"
      fi
      [[ -f $state/loaded ]] ;;
    bootout) echo 3 >"$state/lingering"; echo bootout >>"$state/calls" ;;
    bootstrap)
      echo bootstrap >>"$state/calls"
      if [[ -f $state/loaded || -f $state/broken ]]; then
        echo "Bootstrap failed: 5: Input/output error" >&2
        return 5
      fi
      touch "$state/loaded" ;;
  esac
}
sleep() { :; }  # the waits count looks, not time, here

failures=0
fail() { echo "macos_launchctl_test: $*" >&2; failures=$((failures + 1)); }

# A reinstall: loaded job booted out, waited for, bootstrapped once.
touch "$state/loaded"
(stop_service && start_service) 2>"$state/stderr" || fail "reinstall failed: $(<"$state/stderr")"
[[ $(tr '\n' ' ' <"$state/calls") == "bootout bootstrap " ]] ||
  fail "reinstall made the calls '$(tr '\n' ' ' <"$state/calls")', not one bootout and one bootstrap"
[[ -f $state/loaded ]] || fail "the job is not loaded after a reinstall"

# A bootstrap that always fails is tried five times, then reported.
rm -f "$state/loaded" "$state/calls"
touch "$state/broken"
if (start_service) 2>"$state/stderr"; then
  fail "start_service succeeded though every bootstrap failed"
fi
[[ $(grep -c bootstrap "$state/calls") == 5 ]] || fail "bootstrap was tried $(grep -c bootstrap "$state/calls") times, not 5"
grep -q "launchctl bootstrap system $PLIST failed" "$state/stderr" || fail "no message for the failed bootstrap: $(<"$state/stderr")"

# A job that never goes after bootout stops the script rather than racing it.
rm -f "$state/broken"
touch "$state/loaded" "$state/stuck"
if (stop_service) 2>"$state/stderr"; then fail "stop_service returned while the job stayed"; fi
grep -q "still has system/$LABEL" "$state/stderr" || fail "no message for the job that stayed: $(<"$state/stderr")"

((failures == 0)) || exit 1
echo "macos_launchctl_test: waits for the job to go, retries a bounded number of times"
