#!/bin/sh
# Runs in the test VM, after guest-hosts.sh: bindings that follow dnsmasq's
# leases. A router (10.9.0.1) serves DHCP on br0 with arpfilterctl as its
# lease script; a fixed host (10.9.0.2) and the router have static bindings;
# clients behind other ports take leases with busybox's udhcpc.
ctl=/proc/arp_security/arpfilter
stats=/proc/arp_security/arpfilter_stats
static=/etc/arp_filter/bindings
dnslog=/tmp/dnsmasq.log
ipv6_off all
ipv6_off default
mkdir -p /run /etc/arp_filter
export PATH="$PATH:/usr/sbin"

ip link add br0 type bridge
ip link set br0 up
newns router
newns fixed
newns client
newns manual
newns starver
host 1 br0 1 "$router"
host 1 br0 2 "$fixed"
host 1 br0 3 "$client"
host 1 br0 4 "$manual"
host 1 br0 5 "$starver"
nsenter -t "$client" -n ip addr flush dev host3
nsenter -t "$starver" -n ip addr flush dev host5
nsenter -t "$client" -n ip link set host3 address 02:00:00:00:0c:01
sleep 1
mac_router=$(mac_of "$router" host1)
mac_fixed=$(mac_of "$fixed" host2)
mac_client=02:00:00:00:0c:01
mac_manual=$(mac_of "$manual" host4)

cat >/tmp/udhcpc.sh <<'EOS'
#!/bin/sh
case $1 in
bound | renew)
	ip addr flush dev "$interface"
	ip addr add "$ip/${mask:-24}" dev "$interface"
	cut -d' ' -f1 /proc/uptime >/tmp/bound.$interface ;;
deconfig) ip addr flush dev "$interface" ;;
esac
EOS
printf '#!/bin/sh\n' >/tmp/udhcpc-none.sh
chmod 755 /tmp/udhcpc.sh /tmp/udhcpc-none.sh

start_dnsmasq() {
	nsenter -t "$router" -n /usr/sbin/dnsmasq --conf-file=/dev/null --keep-in-foreground --port=0 \
		--interface=host1 --bind-interfaces --dhcp-range=10.9.0.100,10.9.0.250,255.255.255.0,1h \
		--dhcp-leasefile=/tmp/dnsmasq.leases --dhcp-script=/usr/sbin/arpfilterctl-dnsmasq --no-ping \
		--log-facility=$dnslog --user=root --group=root 2>>$dnslog &
	dnsmasq=$!
}
stop_dnsmasq() { kill "$dnsmasq"; wait "$dnsmasq" 2>/dev/null; }
centis() { cut -d' ' -f1 /proc/uptime | tr -d .; }
bound() { grep -q "^$1	" $ctl; }
both_static() { bound "$mac_router" && bound "$mac_fixed"; }
counter() { sed -n "s/^$1 //p" $stats; }
lease_macs() { grep '^02:00:00:00:5' $ctl | cut -f1 | sort; }
# wait_until SECONDS COMMAND...: true once COMMAND is, within SECONDS.
wait_until() {
	end=$(($(centis) + $1 * 100))
	shift
	until "$@"; do
		[ "$(centis)" -lt $end ] || return 1
		sleep 0.05
	done
}
# take_lease MAC NAME: one exchange from the starver's port with that MAC, the address not configured.
take_lease() {
	nsenter -t "$starver" -n ip link set host5 address "$1"
	nsenter -t "$starver" -n udhcpc -i host5 -q -n -t 5 -T 1 -A 1 -x hostname:"$2" -s /tmp/udhcpc-none.sh \
		>/dev/null 2>&1
}

check "insmod arp_filter.ko" insmod /lib/modules/arp_filter.ko
printf 'filter on\n%s 10.9.0.1\n%s 10.9.0.2\n' "$mac_router" "$mac_fixed" >$static
check "the static file applied" arpfilterctl apply $static
start_dnsmasq

# A client's lease binds it at once.
nsenter -t "$client" -n udhcpc -f -R -i host3 -t 10 -T 1 -x hostname:alpha -s /tmp/udhcpc.sh >/dev/null 2>&1 &
udhcpc=$!
check "the client got a lease" wait_until 60 test -s /tmp/bound.host3
at=$(tr -d . </tmp/bound.host3)
wait_until 5 bound $mac_client
seen=$(centis)
check "its binding appeared within a second ($((seen - at))0 ms)" [ $((seen - at)) -le 100 ]
check "the client pings the router at once" nsenter -t "$client" -n ping -c 1 -W 3 10.9.0.1
check "status shows the lease's host and expiry" \
	sh -c "arpfilterctl status | grep -q '^$mac_client  10\.9\.0\.[0-9]* *lease alpha, expires [0-9]'"

# A host with an address set by hand is no lease.
unbound=$(counter arp_unbound)
check "a host with a hand-set address cannot ping the router" not nsenter -t "$manual" -n ping -c 1 -W 2 10.9.0.1
check "its ARP is dropped and counted unbound" [ "$(counter arp_unbound)" -gt "$unbound" ]
check "the drop names it" grep -q "	$mac_manual	10.9.0.4	" $stats

# A release ends the binding.
kill "$udhcpc"
wait "$udhcpc" 2>/dev/null
check "a released lease loses its binding" wait_until 10 not bound $mac_client

# DHCP starvation: 60 MACs, a second apart (the lease that ends first goes first).
last=0
i=1
while [ $i -le 60 ]; do
	while [ "$(date +%s)" = "$last" ]; do sleep 0.1; done
	last=$(date +%s)
	take_lease "$(printf '02:00:00:00:50:%02x' $i)" "fake$i" || echo "lease $i not taken"
	i=$((i + 1))
done
wait_until 10 sh -c "[ \$(grep -c '^02:00:00:00:50' $ctl) -eq 48 ]"
check "after 60 fake clients both static bindings are bound" both_static
check "the fixed host pings the router" nsenter -t "$fixed" -n ping -c 1 -W 3 10.9.0.1
want=$(i=13; while [ $i -le 60 ]; do printf '02:00:00:00:50:%02x\n' $i; i=$((i + 1)); done | sort)
leases=$(lease_macs)
check "the newest 48 leases are bound" [ "$leases" = "$want" ]
check "dnsmasq logged the 12 lease bindings that made room" \
	[ "$(grep -c 'the table is full; removing the lease binding that ends first' $dnslog)" -eq 12 ]

# Restarting dnsmasq after a boot (the module and /run fresh, the static file
# applied) rebuilds the same bindings from its lease file, with the static
# file applied again meanwhile.
stop_dnsmasq
rmmod arp_filter
rm -f /run/arpfilterctl.leases
insmod /lib/modules/arp_filter.ko
check "the static file applied after the boot" arpfilterctl apply $static
start_dnsmasq
for n in 1 2 3; do arpfilterctl apply $static >/dev/null || echo "apply $n failed"; sleep 0.3; done
wait_until 60 sh -c '[ "$(grep -c "^02:00:00:00:50" '$ctl')" -eq 48 ]'
sleep 1
check "the restarted server rebuilt the same lease bindings" [ "$(lease_macs)" = "$want" ]
check "applying the static file keeps them" arpfilterctl apply $static
check "still the same after that apply" [ "$(lease_macs)" = "$want" ]
check "save writes the static bindings only" [ "$(arpfilterctl save | grep -c '^02:00:00:00:50')" -eq 0 ]

# All 50 static: a lease is refused, and dnsmasq logs it.
{
	printf 'filter on\n%s 10.9.0.1\n%s 10.9.0.2\n' "$mac_router" "$mac_fixed"
	i=1
	while [ $i -le 48 ]; do printf '02:00:00:00:60:%02x 10.9.1.%d\n' $i $i; i=$((i + 1)); done
} >/tmp/full
check "a file of 50 static bindings applied" arpfilterctl apply /tmp/full
take_lease 02:00:00:00:70:01 refused
check "a lease beside 50 static bindings is refused" wait_until 10 grep -q \
	"arpfilterctl: lease 02:00:00:00:70:01 10\.9\.0\.[0-9]* (refused) refused: all 50 bindings are static" $dnslog
check "and not bound" not bound 02:00:00:00:70:01
check "the router and the fixed host still bound" both_static

if [ "$failed" -ne 0 ]; then
	echo "--- the listing:"
	cat $ctl
	echo "--- dnsmasq's log:"
	tail -n 40 $dnslog
fi
stop_dnsmasq
check "rmmod arp_filter" rmmod arp_filter
kill "$router" "$fixed" "$client" "$manual" "$starver"
echo "dhcp: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
