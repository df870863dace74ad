#!/bin/sh
# Runs in the test VM, after guest-hosts.sh and a line setting short (1 on a
# device's kernel: the shorter case): the DHCP snooper on br0, whose server
# (dnsmasq, 10.9.0.1, authoritative: it NAKs what is not its own) is upstream
# behind eth5up, a port the module exempts and the snooper so trusts; a rogue
# dnsmasq (10.9.0.66) behind port4; udhcpc clients behind other ports; an
# attacker's crafted frames behind port5; a host with a static binding behind
# port7.
ctl=/proc/arp_security/arpfilter
stats=/proc/arp_security/arpfilter_stats
static=/etc/arp_filter/bindings
leases=/run/arpfilterctl.leases
log=/tmp/snoop.log
ipv6_off all
ipv6_off default
mkdir -p /run /etc/arp_filter
export PATH="$PATH:/usr/sbin"

# bound MAC [IP]: the listing holds MAC (bound to IP).
bound() { if [ $# -eq 2 ]; then grep -q -x "$1	 $2" $ctl; else grep -q "^$1	" $ctl; fi; }
pings() { nsenter -t "$1" -n ping -c 1 -W "$2" 10.9.0.1 >/dev/null 2>&1; }
macs() { grep -c '^[0-9a-f][0-9a-f]:' "$@"; }
counter() { sed -n "s/^$1 //p" $stats; }
logged() { grep -q -x -F "arpfilterctl snoop: $1" $log; }
start_snoop() {
	arpfilterctl snoop --state-dir $state br0 2>>$log &
	snoop=$!
}
stop_snoop() { kill "$snoop"; wait "$snoop" 2>/dev/null; }

check "insmod arp_filter.ko" insmod /lib/modules/arp_filter.ko
# Started before the bridge is there: it waits for it, and for its ports.
start_snoop
check "the snooper waits for the bridge" wait_until 10 logged "bridge br0 does not exist; waiting for it (is the name right?)"

ip link add br0 type bridge
ip link set br0 up
newns server
newns alpha
newns beta
newns rogue
newns forger
newns victim
newns fixed
host 1 br0 1 "$server"
ip link set port1 down
ip link set port1 name eth5up
ip link set eth5up up
host 1 br0 2 "$alpha"
host 1 br0 3 "$beta"
host 1 br0 4 "$rogue"
host 1 br0 5 "$forger"
host 1 br0 6 "$victim"
host 1 br0 7 "$fixed"
nsenter -t "$alpha" -n ip addr flush dev host2
nsenter -t "$beta" -n ip addr flush dev host3
nsenter -t "$victim" -n ip addr flush dev host6
nsenter -t "$alpha" -n ip link set host2 address 02:00:00:00:0c:01
nsenter -t "$beta" -n ip link set host3 address 02:00:00:00:0c:02
nsenter -t "$victim" -n ip link set host6 address 02:00:00:00:0e:01
nsenter -t "$rogue" -n ip addr flush dev host4
nsenter -t "$rogue" -n ip addr add 10.9.0.66/24 dev host4
mac_server=$(mac_of "$server" host1)
mac_rogue=$(mac_of "$rogue" host4)
mac_forger=$(mac_of "$forger" host5)
mac_fixed=$(mac_of "$fixed" host7)
mac_alpha=02:00:00:00:0c:01
mac_beta=02:00:00:00:0c:02
mac_victim=02:00:00:00:0e:01
check "it found the bridge's ports, the uplink trusted" wait_until 10 sh -c \
	"grep -q -x 'arpfilterctl snoop: watching port eth5up (trusted)' $log && grep -q -x 'arpfilterctl snoop: watching port port7' $log"

printf 'filter on\n%s 10.9.0.7\n' "$mac_fixed" >$static
check "the static file applied" arpfilterctl apply $static

cat >/tmp/udhcpc.sh <<'EOS'
#!/bin/sh
case $1 in
bound | renew)
	ip addr flush dev "$interface"
	ip addr add "$ip/${mask:-24}" dev "$interface"
	echo "$ip" >/tmp/ip.$interface
	cut -d' ' -f1 /proc/uptime >/tmp/bound.$interface ;;
deconfig) ip addr flush dev "$interface" ;;
esac
EOS
printf '#!/bin/sh\n' >/tmp/udhcpc-none.sh
chmod 755 /tmp/udhcpc.sh /tmp/udhcpc-none.sh
dnslog=/tmp/dnsmasq.log
# The upstream server never answers the victim, and the rogue answers it
# alone: the victim takes the rogue's offer, the others the server's.
nsenter -t "$server" -n /usr/sbin/dnsmasq --conf-file=/dev/null --keep-in-foreground --port=0 \
	--interface=host1 --bind-interfaces --dhcp-range=10.9.0.20,10.9.0.140,255.255.255.0,1h --dhcp-authoritative \
	--dhcp-host=$mac_victim,ignore --dhcp-leasefile=/tmp/dnsmasq.leases --pid-file=/tmp/dnsmasq.pid --no-ping \
	--log-facility=$dnslog --user=root --group=root 2>>$dnslog &
server_dnsmasq=$!
nsenter -t "$rogue" -n /usr/sbin/dnsmasq --conf-file=/dev/null --keep-in-foreground --port=0 \
	--interface=host4 --bind-interfaces --dhcp-range=10.9.0.200,static,255.255.255.0,1h \
	--dhcp-host=$mac_victim,10.9.0.222 \
	--dhcp-leasefile=/tmp/rogue.leases --pid-file=/tmp/rogue.pid --no-ping --log-facility=/tmp/rogue.log --user=root --group=root \
	2>>/tmp/rogue.log &
rogue_dnsmasq=$!

# alpha asks for broadcast replies, beta takes them unicast.
nsenter -t "$alpha" -n udhcpc -f -B -R -i host2 -t 10 -T 1 -x hostname:alpha -s /tmp/udhcpc.sh >/dev/null 2>&1 &
alpha_dhcp=$!
check "alpha got a lease" wait_until 60 test -s /tmp/bound.host2
at=$(tr -d . </tmp/bound.host2)
ip_alpha=$(cat /tmp/ip.host2)
wait_until 5 bound $mac_alpha
seen=$(centis)
check "alpha bound to $ip_alpha within a second ($((seen - at))0 ms)" [ $((seen - at)) -le 100 ]
check "its binding is that address" bound $mac_alpha "$ip_alpha"
check "alpha's ARP reaches the server" pings "$alpha" 3
check "the snooper logged the binding" logged \
	"bound $mac_alpha $ip_alpha (alpha) on port2, a lease of 3600 s from server 10.9.0.1 ($mac_server)"
check "status --json shows it as a lease with its host name and expiry" sh -c \
	"arpfilterctl status --json | tr -d ' \n' | grep -q '{\"mac\":\"$mac_alpha\",\"ip\":\"$ip_alpha\",\"origin\":\"lease\",\"hostname\":\"alpha\",\"expires\":[0-9]*}'"

unbound=$(counter arp_unbound)
check "an unbound host's ARP does not reach the server" not pings "$forger" 2
check "it is dropped and counted unbound" [ "$(counter arp_unbound)" -gt "$unbound" ]

# The victim takes the rogue's lease, which never binds it.
nsenter -t "$victim" -n udhcpc -f -i host6 -t 10 -T 1 -s /tmp/udhcpc.sh >/dev/null 2>&1 &
victim_dhcp=$!
check "the victim got a lease from the rogue" wait_until 60 test -s /tmp/bound.host6
check "the rogue's address" grep -q -x '10\.9\.0\.222' /tmp/ip.host6
sleep 1
check "the rogue's client is not bound" not bound $mac_victim
check "its ARP does not reach the server" not pings "$victim" 2
check "the rogue's replies are logged once (the minute not over)" [ "$(grep -c "from server 10.9.0.66 ($mac_rogue) on port4: not a trusted port" $log)" -eq 1 ]
check "the first of them named" logged \
	"refused DHCPOFFER for $mac_victim from server 10.9.0.66 ($mac_rogue) on port4: not a trusted port"
kill "$victim_dhcp"

# An attacker behind port5 against alpha: each attack leaves it bound and
# reaching the gateway. A REQUEST in the INIT-REBOOT form, as alpha (its source
# forged too), for an address of another network: the server NAKs it, and
# the NAK answers port5's request, not alpha's.
nsenter -t "$forger" -n dhcp-send host5 init-reboot $mac_alpha 0x66000001 192.168.77.5
check "the server NAKs the forged INIT-REBOOT" wait_until 5 grep -q "DHCPNAK.*192\.168\.77\.5 $mac_alpha" $dnslog
check "the NAK is ignored once it waited for alpha's own request" wait_until 6 logged \
	"ignored DHCPNAK for $mac_alpha $ip_alpha: it answers a request on port5, and the binding was made on port2"
check "alpha is still bound" bound $mac_alpha "$ip_alpha"
check "and reaches the gateway" pings "$alpha" 3
# A REQUEST as alpha from port5, which the server ACKs, then a RELEASE as alpha.
nsenter -t "$forger" -n dhcp-send host5 request $mac_alpha 0x66000002 "$ip_alpha"
check "the ACK of port5's request is ignored" wait_until 6 logged \
	"ignored DHCPACK for $mac_alpha $ip_alpha: it answers a request on port5, and the binding was made on port2"
nsenter -t "$forger" -n dhcp-send host5 release.as $mac_alpha "$ip_alpha"
check "the forged release is ignored" wait_until 3 logged \
	"ignored DHCPRELEASE of $mac_alpha $ip_alpha on port5: it was bound on port2"
# The same release from the attacker's own source.
nsenter -t "$forger" -n dhcp-send host5 release $mac_alpha "$ip_alpha"
check "a release whose source is not its client's is ignored" wait_until 3 logged \
	"ignored DHCPRELEASE for $mac_alpha on port5: the frame's source is $mac_forger"
check "alpha is still bound after them" bound $mac_alpha "$ip_alpha"
check "and reaches the gateway" pings "$alpha" 3
kill "$alpha_dhcp"
wait "$alpha_dhcp" 2>/dev/null
check "alpha's release unbinds it" wait_until 5 not bound $mac_alpha
check "logged" logged "unbound $mac_alpha $ip_alpha (alpha): DHCPRELEASE on port2"

if [ "$short" != 1 ]; then
	nsenter -t "$beta" -n udhcpc -f -i host3 -t 10 -T 1 -x hostname:beta -s /tmp/udhcpc.sh >/dev/null 2>&1 &
	beta_dhcp=$!
	check "beta got a lease (a unicast reply)" wait_until 60 test -s /tmp/bound.host3
	ip_beta=$(cat /tmp/ip.host3)
	check "beta bound" wait_until 2 bound $mac_beta "$ip_beta"
	check "beta's ARP reaches the server" pings "$beta" 3

	# A NAK that answers beta's own request unbinds; a renewal binds again, and
	# one more a second later is no renewal for the seniority rule.
	nsenter -t "$beta" -n dhcp-send host3 ask $mac_beta
	nsenter -t "$server" -n dhcp-send host1 nak $mac_beta
	check "a NAK unbinds beta" wait_until 3 not bound $mac_beta
	check "logged" logged "unbound $mac_beta $ip_beta (beta): DHCPNAK from server 10.9.0.1 ($mac_server)"
	rm -f /tmp/bound.host3
	kill -USR1 "$beta_dhcp"
	check "beta renews" wait_until 30 test -s /tmp/bound.host3
	check "and is bound again" wait_until 2 bound $mac_beta
	sleep 1.1
	rm -f /tmp/bound.host3
	kill -USR1 "$beta_dhcp"
	check "beta renews again" wait_until 30 test -s /tmp/bound.host3
	check "the renewal logged" wait_until 2 grep -q "^arpfilterctl snoop: renewed $mac_beta $ip_beta (beta), a lease of 3600 s" $log
	check "its lease not marked renewed (not at half the lease)" grep -q "^$mac_beta $ip_beta [0-9]* beta on port3\$" $leases

	# A lease of 4 seconds (the server's least is 2 minutes: made to order), not renewed, ends.
	ask() { for m in "$@"; do nsenter -t "$forger" -n dhcp-send host5 ask "$m"; done; }
	nsenter -t "$server" -n dhcp-send host1 ack 02:00:00:00:0f:07 10.9.0.167 4
	ask 02:00:00:00:0f:01
	nsenter -t "$server" -n dhcp-send host1 ack 02:00:00:00:0f:01 10.9.0.160 4
	check "a short lease binds" wait_until 2 bound 02:00:00:00:0f:01 10.9.0.160
	check "logged with the port its request came from" logged \
		"bound 02:00:00:00:0f:01 10.9.0.160 on port5, a lease of 4 s from server 10.9.0.1 ($mac_server)"
	check "an ACK that answers no request seen binds nothing" not bound 02:00:00:00:0f:07
	check "and is logged" wait_until 4 logged "ignored DHCPACK for 02:00:00:00:0f:07 10.9.0.167: it answers no request seen"
	check "and ends unrenewed" wait_until 7 not bound 02:00:00:00:0f:01
	check "logged" logged "unbound 02:00:00:00:0f:01 10.9.0.160: its lease ended"

	# Tagged replies count as untagged: the kernel takes one tag off in front
	# of the socket, the filter and the parser read the other.
	ask 02:00:00:00:0f:05 02:00:00:00:0f:06
	nsenter -t "$server" -n dhcp-send host1 ack.1q 02:00:00:00:0f:05 10.9.0.165 3600
	nsenter -t "$server" -n dhcp-send host1 ack.qinq 02:00:00:00:0f:06 10.9.0.166 3600
	check "an ACK under an 802.1Q tag binds" wait_until 2 bound 02:00:00:00:0f:05 10.9.0.165
	check "one under 802.1ad and 802.1Q too" wait_until 2 bound 02:00:00:00:0f:06 10.9.0.166
	nsenter -t "$server" -n dhcp-send host1 nak 02:00:00:00:0f:05
	nsenter -t "$server" -n dhcp-send host1 nak 02:00:00:00:0f:06
	check "NAKs remove them" wait_until 2 sh -c "! grep -q '^02:00:00:00:0f:0[56]' $ctl"

	# A restart keeps the leases and their ports, removes what ended while it
	# was stopped, and ends the others when they end.
	ask 02:00:00:00:0f:02 02:00:00:00:0f:03 02:00:00:00:0f:04
	nsenter -t "$server" -n dhcp-send host1 ack 02:00:00:00:0f:02 10.9.0.161 3
	nsenter -t "$server" -n dhcp-send host1 ack 02:00:00:00:0f:03 10.9.0.162 3600
	nsenter -t "$server" -n dhcp-send host1 ack 02:00:00:00:0f:04 10.9.0.163 12
	check "three leases bound" wait_until 2 sh -c "grep -q '^02:00:00:00:0f:02	' $ctl && grep -q '^02:00:00:00:0f:03	' $ctl && grep -q '^02:00:00:00:0f:04	' $ctl"
	stop_snoop
	restarted=$(date +%s)
	sleep 5
	start_snoop
	check "after the restart the lease that ended meanwhile is removed" wait_until 3 not bound 02:00:00:00:0f:02
	check "the others are kept" sh -c "grep -q '^02:00:00:00:0f:03	' $ctl && grep -q '^02:00:00:00:0f:04	' $ctl && grep -q '^$mac_beta	' $ctl"
	check "the 12-second lease ends while it runs" wait_until 10 not bound 02:00:00:00:0f:04
	check "and the long one stays" bound 02:00:00:00:0f:03
	echo "the restart took $(($(date +%s) - restarted)) s"
	nsenter -t "$rogue" -n dhcp-send host4 release.as 02:00:00:00:0f:03 10.9.0.162
	check "after the restart a release from another port is still refused" wait_until 3 logged \
		"ignored DHCPRELEASE of 02:00:00:00:0f:03 10.9.0.162 on port4: it was bound on port5"
	check "and the lease stays" bound 02:00:00:00:0f:03

	# A flood of fake requests and replies from port5 while beta renews: its ACK is not lost.
	renewals=$(grep -c "^arpfilterctl snoop: renewed $mac_beta " $log)
	nsenter -t "$forger" -n dhcp-send host5 attack 02:01:00:00:00:00 30000 10000 &
	attack=$!
	sleep 1
	rm -f /tmp/bound.host3
	kill -USR1 "$beta_dhcp"
	check "beta renews in the flood" wait_until 30 test -s /tmp/bound.host3
	wait "$attack"
	check "its renewal seen" wait_until 3 sh -c "[ \$(grep -c '^arpfilterctl snoop: renewed $mac_beta ' $log) -gt $renewals ]"
	check "beta reaches the gateway after the flood" pings "$beta" 3

	# A flood of 60 fake clients (more than the table holds), each asking
	# twice in a row, which is no renewal; beta renews in the middle.
	take_lease() {
		nsenter -t "$forger" -n ip link set host5 address "$1"
		nsenter -t "$forger" -n udhcpc -i host5 -q -n -t 5 -T 1 -A 1 -s /tmp/udhcpc-none.sh >/dev/null 2>&1 &&
			nsenter -t "$forger" -n udhcpc -i host5 -q -n -t 5 -T 1 -A 1 -s /tmp/udhcpc-none.sh >/dev/null 2>&1
	}
	missed=0 statics_missed=0
	i=1
	while [ $i -le 60 ]; do
		take_lease "$(printf '02:00:00:00:51:%02x' $i)" || echo "lease $i not taken"
		bound $mac_beta || missed=$((missed + 1))
		bound $mac_fixed || statics_missed=$((statics_missed + 1))
		if [ $i -eq 30 ]; then
			rm -f /tmp/bound.host3
			kill -USR1 "$beta_dhcp"
			wait_until 30 test -s /tmp/bound.host3 || echo "no renewal in the flood"
		fi
		i=$((i + 1))
	done
	sleep 1
	check "beta was bound after every one of 60 fake leases" [ $missed -eq 0 ]
	check "and so was the static binding" [ $statics_missed -eq 0 ]
	check "the table is full" [ "$(macs $ctl)" -eq 50 ]
	check "beta's ARP reaches the server" pings "$beta" 3
	kill "$beta_dhcp"
fi

stop_snoop
snoop_leases_case
check "the static file applied again" arpfilterctl apply $static
check "the static binding is untouched" bound $mac_fixed 10.9.0.7
check "the fixed host's ARP reaches the server" pings "$fixed" 3
check "save writes the static binding only" [ "$(arpfilterctl save | macs)" -eq 1 ]
stop_snoop
check "the snooper stopped cleanly" logged "stopped; the lease bindings stay until their leases end"
if [ "$failed" -ne 0 ]; then
	echo "--- the listing:"
	cat $ctl
	echo "--- the snooper's log:"
	tail -n 60 $log
	echo "--- status --json:"
	arpfilterctl status --json
	echo "--- dnsmasq's log:"
	tail -n 20 $dnslog
	echo "--- the rogue's log:"
	tail -n 20 /tmp/rogue.log
fi
kill "$server_dnsmasq" "$rogue_dnsmasq"
wait "$server_dnsmasq" "$rogue_dnsmasq" 2>/dev/null
check "rmmod arp_filter" rmmod arp_filter
kill "$server" "$alpha" "$beta" "$rogue" "$forger" "$victim" "$fixed"
echo "snoop: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
