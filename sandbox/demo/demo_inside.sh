#!/bin/sh
# The demo's session, run inside the sandbox by scripts/demo.sh: a sample network, the installed
# daemon, and the client taking one fake-ip session from start to the restored DNS.
#   demo_inside.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
client=$build/tools/osmira-tun
config=$source/sandbox/demo/sample-config.yaml
user=1000
as_user() { setpriv --reuid=$user --regid=$user --clear-groups "$@"; }
say() { printf '\n\033[1m### %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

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

say "2. The installed daemon, started as root for the installing user (uid $user)"
show ls -l /Library/PrivilegedHelperTools/com.osmira.tun-service
setsid /Library/PrivilegedHelperTools/com.osmira.tun-service/osmira-tun-service --owner-uid $user \
    </dev/null >/run/osmira-sandbox/service.out 2>&1 &
i=0
while [ ! -S /var/run/com.osmira.tun-service/control.sock ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
show ls -l /var/run/com.osmira.tun-service
show as_user "$client" status

say "3. The client's configuration, checked offline (what the service would run)"
show as_user "$client" check "$config" | head -12
echo "    ..."

say "4. A whole fake-ip session, with the Tailscale names of the tailnet"
log=/run/osmira-sandbox/client.log
as_user "$client" start "$config" --tailscale-suffix tail1234.ts.net --tailscale-name laptop \
    --duration 2 >"$log" 2>&1 &
client_pid=$!
i=0
while ! grep -q -e "verified:" -e "failed" -e "refused" "$log" && [ $i -lt 300 ]; do sleep 0.05; i=$((i + 1)); done
cat "$log"
shown=$(wc -l <"$log")

say "5. While the session runs: the system DNS points at the proxy core"
show osmira-configctl get State:/Network/Service/com.osmira.tun-dns/DNS
show scutil --dns
show as_user "$client" status

set +e
wait $client_pid
status=$?
set -e
say "6. The stop"
tail -n +$((shown + 1)) "$log"

say "7. After the session: the DNS is back as it was"
show osmira-configctl get State:/Network/Service/com.osmira.tun-dns/DNS
show scutil --dns
echo "DNS cache flushes: $(wc -l </run/osmira-sandbox/dscacheutil.log) runs of dscacheutil," \
     "$(cat /run/osmira-sandbox/mDNSResponder.hups) SIGHUPs to mDNSResponder."
echo "Connectivity checks answered by the loopback HTTPS server:"
sed 's/^/    /' /run/osmira-sandbox/https.log
exit $status
