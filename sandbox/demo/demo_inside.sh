#!/bin/sh
# The demo's session, run inside the sandbox by scripts/demo.sh: a sample network, the installed
# daemon, and the client taking one fake-ip session from start to the restored DNS, with a VPN
# connecting while it runs.
#   demo_inside.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
# The client by its own name, as a user would type it.
PATH=$build/tools:$PATH
config=$source/sandbox/demo/sample-config.yaml
user=osmira-user
uid=$(id -u $user)

# Bold headings on a terminal only; a log or a pipe gets plain text.
if [ -t 1 ]; then bold=$(printf '\033[1m'); plain=$(printf '\033[0m'); else bold=; plain=; fi
say() { printf '\n%s### %s%s\n' "$bold" "$*" "$plain"; }

# A command line as it could be typed again: arguments with spaces or quotes in single quotes.
quoted() {
  for arg in "$@"; do
    case $arg in
      *[!A-Za-z0-9_./:=+-]*) printf " '%s'" "$arg" ;;
      *) printf ' %s' "$arg" ;;
    esac
  done
}
show() { printf '$%s\n' "$(quoted "$@")"; "$@"; }
# The client runs as the installing user, the only one the service answers.
as_user() { setpriv --reuid=$uid --regid=$uid --clear-groups "$@"; }
show_as_user() { printf '%s$%s\n' "$user" "$(quoted "$@")"; as_user "$@"; }

say "1. The sample network, as the simulated configuration daemon holds it"
echo "A LAN service (the default DNS), a VPN whose DNS serves the private domain corp.example,"
echo "and Tailscale's MagicDNS for the tailnet tail1234.ts.net."
show osmira-configctl set State:/Network/Service/LAN/DNS '{"ServerAddresses":["192.168.1.1"],"SearchDomains":["home.arpa"]}'
show osmira-configctl set State:/Network/Service/LAN/IPv4 '{"InterfaceName":"en0","Addresses":["192.168.1.20"]}'
show osmira-configctl set State:/Network/Service/VPN/DNS '{"ServerAddresses":["10.8.0.53"],"SupplementalMatchDomains":["corp.example"]}'
show osmira-configctl set State:/Network/Service/Tailscale/DNS '{"ServerAddresses":["100.100.100.100"],"SearchDomains":["tail1234.ts.net"]}'
echo "Routes the route stand-in answers from (the VPN and Tailscale tunnels, then the LAN):"
printf '10.8.0.0/16 utun3\n100.100.100.100/32 utun4\n0.0.0.0/0 en0\n' > /run/osmira-sandbox/routes
sed 's/^/    /' /run/osmira-sandbox/routes
show scutil --dns

say "2. The installed daemon, started as root for the installing user ($user, uid $uid)"
show ls -l /Library/PrivilegedHelperTools/com.osmira.tun-service
echo "$ osmira-tun-service --owner-uid $uid &"
setsid /Library/PrivilegedHelperTools/com.osmira.tun-service/osmira-tun-service --owner-uid $uid \
    </dev/null >/run/osmira-sandbox/service.out 2>&1 &
i=0
while [ ! -S /var/run/com.osmira.tun-service/control.sock ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
if [ ! -S /var/run/com.osmira.tun-service/control.sock ]; then
  echo "The daemon did not open its control socket; what it said:"
  cat /run/osmira-sandbox/service.out
  exit 1
fi
show ls -l /var/run/com.osmira.tun-service
show_as_user osmira-tun status

say "3. The client's configuration, checked offline (what the service would run)"
show_as_user osmira-tun check "$config" | head -12
echo "    ..."

say "4. A whole fake-ip session, with the Tailscale names of the tailnet"
log=/run/osmira-sandbox/client.log
echo "$user\$ osmira-tun start $config --tailscale-suffix tail1234.ts.net --tailscale-name laptop"
# Started directly, not through a shell function, so that $! is the client itself.
setpriv --reuid=$uid --regid=$uid --clear-groups \
    osmira-tun start "$config" --tailscale-suffix tail1234.ts.net --tailscale-name laptop >"$log" 2>&1 &
client_pid=$!
# The client holds the session until Ctrl-C once it has verified it; it gives up by itself
# within 20 seconds otherwise.
i=0
while ! grep -q "press Ctrl-C" "$log" && kill -0 $client_pid 2>/dev/null && [ $i -lt 600 ]; do
  sleep 0.05
  i=$((i + 1))
done
cat "$log"
shown=$(wc -l <"$log")
if ! grep -q "press Ctrl-C" "$log"; then
  kill -INT $client_pid 2>/dev/null || true
  wait $client_pid || true
  tail -n +$((shown + 1)) "$log"
  echo "The session did not come up; the daemon's own output:"
  cat /run/osmira-sandbox/service.out
  exit 1
fi

say "5. While the session runs: the system DNS points at the proxy core"
show osmira-configctl get State:/Network/Service/com.osmira.tun-dns/DNS
show scutil --dns
show_as_user osmira-tun status

say "6. A second VPN connects while the session runs"
echo "Its DNS serves corp2.example through 10.9.0.53 on utun5. The service watches the dynamic store;"
echo "once the store has been quiet for 250 ms it recomputes the split DNS and asks the proxy core"
echo "to reload its configuration. What the core answers for a name, asked on its controller:"
run=/Library/PrivilegedHelperTools/com.osmira.tun-service/run
ask_core() { curl -s --unix-socket "$run/controller.sock" "http://localhost/dns/query?name=$1"; echo; }
show ask_core wiki.corp2.example
show osmira-configctl set State:/Network/Service/VPN2/DNS \
    '{"ServerAddresses":["10.9.0.53"],"SupplementalMatchDomains":["corp2.example"],"SearchDomains":["corp2.example"],"InterfaceName":"utun5"}'
i=0
while ! grep -q "stand-in reloaded" "$run/mihomo.log" && [ $i -lt 60 ]; do sleep 0.05; i=$((i + 1)); done
echo "The core's log, after the reload:"
grep "stand-in reloaded" "$run/mihomo.log" | sed 's/^/    /'
echo "The name now goes to the VPN's own server, through its own outbound:"
show ask_core wiki.corp2.example
echo "And the temporary DNS entity, replaced in place, carries the VPN's search domain:"
i=0
while ! osmira-configctl get State:/Network/Service/com.osmira.tun-dns/DNS | grep -q corp2 && [ $i -lt 40 ]; do
  sleep 0.05
  i=$((i + 1))
done
show osmira-configctl get State:/Network/Service/com.osmira.tun-dns/DNS

say "7. The stop: Ctrl-C to the client"
echo "$ kill -INT $client_pid    # what Ctrl-C sends"
kill -INT $client_pid
set +e
wait $client_pid
status=$?
set -e
tail -n +$((shown + 1)) "$log"

say "8. After the session: the DNS is back as it was"
show osmira-configctl get State:/Network/Service/com.osmira.tun-dns/DNS
show scutil --dns
echo "DNS cache flushes: $(wc -l </run/osmira-sandbox/dscacheutil.log) runs of dscacheutil," \
     "$(cat /run/osmira-sandbox/mDNSResponder.hups) SIGHUPs to mDNSResponder."
echo "Connectivity checks answered by the loopback HTTPS server:"
sed 's/^/    /' /run/osmira-sandbox/https.log
exit $status
