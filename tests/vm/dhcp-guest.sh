#!/bin/sh
# Runs in the test VM, after guest-hosts.sh: bindings that follow dnsmasq's
# leases. A router (10.9.0.1) serves DHCP on br0 with the shipped snippet
# (/etc/dnsmasq.d/arp-filter, enabled as the README says) making arpfilterctl
# its lease script; a fixed host (10.9.0.2) and the router have static
# bindings; clients behind other ports take leases with busybox's udhcpc.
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
newns late
host 1 br0 1 "$router"
host 1 br0 2 "$fixed"
host 1 br0 3 "$client"
host 1 br0 4 "$manual"
host 1 br0 5 "$starver"
host 1 br0 6 "$late"
nsenter -t "$client" -n ip addr flush dev host3
nsenter -t "$starver" -n ip addr flush dev host5
nsenter -t "$late" -n ip addr flush dev host6
nsenter -t "$client" -n ip link set host3 address 02:00:00:00:0c:01
nsenter -t "$late" -n ip link set host6 address 02:00:00:00:0d:01
sleep 1
mac_router=$(mac_of "$router" host1)
mac_fixed=$(mac_of "$fixed" host2)
mac_client=02:00:00:00:0c:01
mac_manual=$(mac_of "$manual" host4)
mac_late=02:00:00:00:0d:01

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

# The snippet as the package ships it, enabled as the README says.
sed -i 's/^#dhcp-script=/dhcp-script=/' /etc/dnsmasq.d/arp-filter
# start_dnsmasq [LEASE-TIME]: with the snippet as its only configuration file;
# 241 addresses, room for every lease the test takes at once.
start_dnsmasq() {
	nsenter -t "$router" -n /usr/sbin/dnsmasq --conf-file=/etc/dnsmasq.d/arp-filter --keep-in-foreground --port=0 \
		--interface=host1 --bind-interfaces --dhcp-range=10.9.0.10,10.9.0.250,255.255.255.0,${1:-1h} \
		--dhcp-leasefile=/tmp/dnsmasq.leases --no-ping \
		--log-facility=$dnslog --user=root --group=root 2>>$dnslog &
	dnsmasq=$!
}
stop_dnsmasq() { kill "$dnsmasq"; wait "$dnsmasq" 2>/dev/null; }
bound() { grep -q "^$1	" $ctl; }
both_static() { bound "$mac_router" && bound "$mac_fixed"; }
both_incumbents() { bound "$mac_client" && bound "$mac_late"; }
counter() { sed -n "s/^$1 //p" $stats; }
ip_of() { grep "^$1	" $ctl | cut -f2 | tr -d ' '; }
ms() { echo $(($(centis) * 10)); }
# drops_since T0 MAC-OR-ADDRESS...: the stats file's drops of those pairs later
# than T0 (ms since boot). The clock is read before the file, so a drop before
# T0 is never taken for a later one (50 ms for the jiffy and the clock's steps).
drops_since() {
	t0=$1
	shift
	awk -F'\t' -v now="$(ms)" -v t0="$t0" -v names=" $* " '$6 ~ /^[0-9]+$/ && now - $6 > t0 + 50 &&
		(index(names, " " $3 " ") || index(names, " " $4 " "))' $stats
}
# reaches NS: it pings the router, in at most three tries: how fast a loaded
# guest answers is no verdict on the module (its drops are, above).
reaches() {
	for try in 1 2 3; do nsenter -t "$1" -n ping -c 1 -W 3 10.9.0.1 >/dev/null 2>&1 && return 0; done
	return 1
}
lease_macs() { grep '^02:00:00:00:5' $ctl | cut -f1 | sort; }
lease_script_running() {
	for p in /proc/[0-9]*; do
		case "$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)" in *arpfilterctl*) return 0 ;; esac
	done
	return 1
}
# settle_leases: at most 60 s until the lease bindings stay as they are, no
# lease script running, three seconds in a row.
settle_leases() {
	settle_end=$(($(centis) + 6000)) settle_last= settle_same=0
	while [ "$settle_same" -lt 3 ] && [ "$(centis)" -lt "$settle_end" ]; do
		settle_now=$(lease_macs)
		if [ "$settle_now" = "$settle_last" ] && ! lease_script_running; then
			settle_same=$((settle_same + 1))
		else
			settle_same=0
		fi
		settle_last=$settle_now
		sleep 1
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
check "the client pings the router at once" reaches "$client"
check "and the module dropped none of its ARP once bound" [ -z "$(drops_since $((seen * 10)) $mac_client "$(ip_of $mac_client)")" ]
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

# DHCP starvation: 60 MACs never renewing: the newest lease binding never
# renewed goes first, so the flood pushes out its own newest. From the 47th on,
# where it decides, a second apart, so that their lease times order them too.
last=0
i=1
while [ $i -le 60 ]; do
	while [ $i -ge 47 ] && [ "$(date +%s)" = "$last" ]; do sleep 0.1; done
	last=$(date +%s)
	take_lease "$(printf '02:00:00:00:50:%02x' $i)" "fake$i" || echo "lease $i not taken"
	i=$((i + 1))
done
wait_until 10 sh -c "[ \$(grep -c '^02:00:00:00:50' $ctl) -eq 48 ]"
check "after 60 fake clients both static bindings are bound" both_static
check "the fixed host pings the router" reaches "$fixed"
want=$( (i=1; while [ $i -le 47 ]; do printf '02:00:00:00:50:%02x\n' $i; i=$((i + 1)); done; echo 02:00:00:00:50:3c) | sort)
leases=$(lease_macs)
check "the first 47 leases and the last are bound" [ "$leases" = "$want" ]
check "dnsmasq logged the 12 lease bindings that made room" \
	[ "$(grep -c 'the table is full; removing the newest lease binding never renewed' $dnslog)" -eq 12 ]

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
# After its start the server runs its lease script once a lease in its file,
# one after another, and the later ones still change which 48 are bound: the
# bindings are settled once no script has run and none changed for 3 s.
settle_leases
# Which 48: the first the server tells, and the last.
want=$(lease_macs)
check "the restarted server rebuilt 48 lease bindings" [ "$(echo "$want" | wc -l)" -eq 48 ]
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

# A client that renews, under a flood of fake clients: more than the table
# holds, each with a lease of 2 minutes that it never renews. The renewing
# client stays bound throughout and after, as do the static bindings, and so
# does a client bound before the flood and asleep through it (its first
# renewal not yet made): the fakes push out each other.
stop_dnsmasq
rm -f /tmp/dnsmasq.leases /tmp/bound.host3 /tmp/bound.host6
check "back to the two static bindings" arpfilterctl apply $static
start_dnsmasq 2m
nsenter -t "$client" -n udhcpc -f -i host3 -t 10 -T 1 -x hostname:beta -s /tmp/udhcpc.sh >/dev/null 2>&1 &
renewer=$!
check "the renewing client got a lease" wait_until 60 test -s /tmp/bound.host3
wait_until 5 bound $mac_client
expiry() { arpfilterctl status | sed -n "s/^$1 .*, expires //p"; }
was=$(expiry $mac_client)
sleep 2
rm -f /tmp/bound.host3
kill -USR1 "$renewer"
check "it renewed" wait_until 30 test -s /tmp/bound.host3
check "its renewal reached the lease state: a new expiry" wait_until 5 sh -c "[ \"\$(arpfilterctl status | sed -n 's/^$mac_client .*, expires //p')\" != '$was' ]"
check "and marked the lease renewed" grep -q "^$mac_client .* beta renewed\$" /run/arpfilterctl.leases
nsenter -t "$late" -n udhcpc -f -i host6 -t 10 -T 1 -x hostname:gamma -s /tmp/udhcpc.sh >/dev/null 2>&1 &
late_client=$!
check "the client that will sleep got a lease" wait_until 60 test -s /tmp/bound.host6
wait_until 5 bound $mac_late
kill -STOP "$late_client"
incumbents="$mac_client $(ip_of $mac_client) $mac_late $(ip_of $mac_late)"
flood_start=$(centis)
missed=0 statics_missed=0
: >/tmp/incumbent-drops
i=1
while [ $i -le 60 ]; do
	take_lease "$(printf '02:00:00:00:51:%02x' $i)" "flood$i" || echo "lease $i not taken"
	drops_since $((flood_start * 10)) $incumbents >>/tmp/incumbent-drops
	bound $mac_client || missed=$((missed + 1))
	both_static || statics_missed=$((statics_missed + 1))
	# The client renews in the middle of the flood too.
	if [ $i -eq 30 ]; then
		rm -f /tmp/bound.host3
		kill -USR1 "$renewer"
		wait_until 30 test -s /tmp/bound.host3 || echo "no renewal in the flood"
	fi
	i=$((i + 1))
done
echo "the flood of 60 leases took $((($(centis) - flood_start) / 100)) s"
sleep 1
check "the renewing client was bound after every one of 60 fake leases" [ $missed -eq 0 ]
check "the module dropped no ARP of the incumbents' MACs or addresses in the flood (the stats file after each lease)" \
	not test -s /tmp/incumbent-drops
check "and so were both static bindings" [ $statics_missed -eq 0 ]
check "the table is full of the flood's leases" [ "$(grep -c '^02:00:00:00:51' $ctl)" -eq 46 ]
check "no lease removal named the renewing client" not grep -q "removing the .*binding.*, $mac_client" $dnslog
check "after the flood it pings the router" reaches "$client"
check "the fixed host pings the router" reaches "$fixed"
check "the sleeping client stayed bound" bound $mac_late
check "no lease removal named it" not grep -q "removing the .*binding.*, $mac_late" $dnslog
rm -f /tmp/bound.host6
kill -CONT "$late_client"
kill -USR1 "$late_client"
check "woken, it renews" wait_until 30 test -s /tmp/bound.host6
check "it pings the router" reaches "$late"
check "its lease is renewed now" wait_until 5 grep -q "^$mac_late .* gamma renewed\$" /run/arpfilterctl.leases
rm -f /tmp/bound.host3
kill -USR1 "$renewer"
check "the renewing client renews after the flood" wait_until 30 test -s /tmp/bound.host3
check "and is still bound" bound $mac_client
check "the static bindings too" both_static

# 100 fake clients that stay and renew (each takes its lease again, a later
# end, well within 2 minutes of the last: a renewal each round), in three rounds,
# beside the two incumbents, which renew as udhcpc does, at half their lease.
# The table fills; a fake pushes out the newest fake never renewed, and once
# every lease binding has renewed the rest are refused. The module drops no
# ARP of the incumbents (the stats file, read after each lease), and their
# probes to the gateway (an ARP exchange each: their neighbour entries flushed
# first) get through, each in at most three tries.
probe() { nsenter -t "$1" -n ip neigh flush dev "$2" >/dev/null 2>&1; reaches "$1"; }
missed=0 statics_missed=0 probes_failed=0 probes=0
incumbents="$mac_client $(ip_of $mac_client) $mac_late $(ip_of $mac_late)"
unbound=$(counter arp_unbound)
: >/tmp/incumbent-drops
flood_start=$(centis)
for round in 1 2 3; do
	i=1
	while [ $i -le 100 ]; do
		take_lease "$(printf '02:00:00:00:52:%02x' $i)" "renewing$i" || echo "round $round: lease $i not taken"
		drops_since $((flood_start * 10)) $incumbents >>/tmp/incumbent-drops
		bound $mac_client || missed=$((missed + 1))
		bound $mac_late || missed=$((missed + 1))
		both_static || statics_missed=$((statics_missed + 1))
		if [ $((i % 10)) -eq 0 ]; then
			probes=$((probes + 2))
			probe "$client" host3 || probes_failed=$((probes_failed + 1))
			probe "$late" host6 || probes_failed=$((probes_failed + 1))
		fi
		i=$((i + 1))
	done
	echo "round $round of 100 renewing fakes done at $((($(centis) - flood_start) / 100)) s:" \
		"$(grep -c '^02:00:00:00:52:.* renewed$' /run/arpfilterctl.leases) fakes bound and renewed," \
		"$(grep -c 'refused: the table is full' $dnslog) refusals and" \
		"$(grep -c 'removing the newest lease binding never renewed, 02:00:00:00:5[12]' $dnslog) fakes pushed out so far"
done
drops_since $((flood_start * 10)) $incumbents >>/tmp/incumbent-drops
echo "ARP dropped in the flood: $(($(counter arp_unbound) - unbound)) (none of the incumbents' may be among them)"
check "the incumbents were bound after every one of 300 fake leases" [ $missed -eq 0 ]
check "and so were both static bindings" [ $statics_missed -eq 0 ]
check "the module dropped no ARP of the incumbents' MACs or addresses in the flood (the stats file after each lease)" \
	not test -s /tmp/incumbent-drops
check "each of the incumbents' $probes probes to the gateway got through (in at most three tries)" [ $probes_failed -eq 0 ]
check "no lease removal named an incumbent" not grep -Eq "removing the .*($mac_client|$mac_late)" $dnslog
check "fakes were refused once every lease binding had renewed" \
	grep -q "lease 02:00:00:00:52:.* refused: the table is full, and each of its 48 lease bindings has renewed" $dnslog
check "the table is full" [ "$(grep -c '^[0-9a-f][0-9a-f]:' $ctl)" -eq 50 ]

# The admin's add in a table full of leases: a lease binding makes room.
out=$(arpfilterctl add 02:00:00:00:7a:01 10.9.1.1 2>&1)
echo "$out"
check "the admin's add in a full table succeeds" bound 02:00:00:00:7a:01
check "and says which lease binding it removed" \
	contains "$out" "the table was full; removed the newest lease binding"
check "never an incumbent" not contains "$out" "$mac_client"
check "nor the other" not contains "$out" "$mac_late"
check "the static bindings stay" both_static
arpfilterctl del 02:00:00:00:7a:01 10.9.1.1

# The server forgets its leases (its lease file removed): nothing tells their
# end but their recorded expiry; expire-leases, run as a timer would, unbinds
# each within a minute of it.
stop_dnsmasq
rm -f /tmp/dnsmasq.leases
start_dnsmasq 2m
last_end=$(sed -n 's/^02:00:00:00:52:[0-9a-f]* [0-9.]* \([0-9]*\) .*/\1/p' /run/arpfilterctl.leases | sort -n | tail -n 1)
check "fake lease bindings are held with their ends" [ -n "$last_end" ]
# The ends are in seconds of the boot clock, which /proc/uptime counts.
boot_s() { cut -d. -f1 /proc/uptime; }
while [ "$(boot_s)" -le "$((${last_end:-0} + 60))" ] && grep -q '^02:00:00:00:52' $ctl; do
	arpfilterctl expire-leases 2>>/tmp/expired.log
	sleep 5
done
check "every forgotten lease is unbound within a minute of its end" not grep -q '^02:00:00:00:52' $ctl
# By expire-leases, or by a lease event that came first (an incumbent's renewal).
check "each said" sh -c "cat /tmp/expired.log $dnslog | grep -q 'arpfilterctl: the lease of 02:00:00:00:52:.* ended [0-9]* s ago; its binding removed'"
check "status shows no ended lease" not sh -c "arpfilterctl status | grep -q ', ended '"
check "the incumbents are still bound" both_incumbents
kill "$renewer" "$late_client"
wait "$renewer" "$late_client" 2>/dev/null

if [ "$failed" -ne 0 ]; then
	echo "--- the incumbents' drops in the floods (port netns mac ip count age_ms):"
	cat /tmp/incumbent-drops
	echo "--- the listing:"
	cat $ctl
	echo "--- dnsmasq's log:"
	tail -n 40 $dnslog
fi
stop_dnsmasq
check "rmmod arp_filter" rmmod arp_filter
kill "$router" "$fixed" "$client" "$manual" "$starver" "$late"
echo "dhcp: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
