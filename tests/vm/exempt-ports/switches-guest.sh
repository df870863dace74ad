#!/bin/sh
# Runs in the test VM, after guest-hosts.sh: filter_local and allow_probes on a
# real bridge that holds the device's own address (10.9.0.1 on br0), with a
# bound victim (10.9.0.2 on port2), an attacker (port3) and an unbound host
# (port4). The attacker tells the device, by a broadcast reply and by a
# gratuitous request, that 10.9.0.2 is at its MAC: with the default that
# turns the device's neighbour entry, with filter_local=1 it does not, and
# the device and the victim still ping each other. The unbound host's
# arping -D finds the victim holding 10.9.0.2 with allow_probes=1 only.
ctl=/proc/arp_security/arpfilter
stats=/proc/arp_security/arpfilter_stats
ipv6_off all
ipv6_off default
rmmod arp_filter 2>/dev/null

ip link add br0 type bridge
ip link set br0 up
ip addr add 10.9.0.1/24 dev br0
newns victim
newns attacker
newns prober
host 1 br0 2 "$victim"
host 1 br0 3 "$attacker"
host 1 br0 4 "$prober"
mac2=$(mac_of "$victim" host2)
mac3=$(mac_of "$attacker" host3)
sleep 1

# The device's entry for 10.9.0.2.
device_neigh() { ip neigh show 10.9.0.2 dev br0 | sed -n 's/.* lladdr \([0-9a-f:]*\).*/\1/p'; }
counter() { sed -n "s/^$1 //p" $stats; }

# load ARGS...: the module with ARGS, the victim and attacker bound, the filter on.
load() {
	check "insmod $*" insmod /lib/modules/arp_filter.ko "$@"
	echo "$mac2 10.9.0.2 1" >$ctl
	echo "$mac3 10.9.0.3 1" >$ctl
	echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl
}

# spoof: the device learns the victim's true MAC, then, past the neighbour
# table's lock time, hears the attacker's reply and gratuitous request (the
# attacker takes the address for arping's sake only meanwhile).
spoof() {
	ip neigh flush dev br0 >/dev/null 2>&1
	ping -c 1 -W 2 10.9.0.2 >/dev/null 2>&1
	learned=$(device_neigh)
	sleep 1.2
	nsenter -t "$attacker" -n ip addr add 10.9.0.2/32 dev host3
	nsenter -t "$attacker" -n arping -A -c 2 -I host3 -s 10.9.0.2 10.9.0.2 >/dev/null 2>&1
	nsenter -t "$attacker" -n arping -U -c 2 -I host3 -s 10.9.0.2 10.9.0.2 >/dev/null 2>&1
	nsenter -t "$attacker" -n ip addr del 10.9.0.2/32 dev host3
	after=$(device_neigh)
}
pings() { ping -c 2 -W 2 "$@" >/dev/null 2>&1; }

load
spoof
check "default: the device learned the victim's MAC" [ "$learned" = "$mac2" ]
check "default: the spoof turned the device's entry into the attacker's MAC" [ "$after" = "$mac3" ]
check "default: nothing judged at local-in" not grep -q '^local_' $stats
rmmod arp_filter

load filter_local=1
spoof
check "filter_local=1: the device learned the victim's MAC" [ "$learned" = "$mac2" ]
check "filter_local=1: the device's entry stayed the victim's MAC" [ "$after" = "$mac2" ]
check "filter_local=1: the device pings the victim" pings 10.9.0.2
check "filter_local=1: the victim pings the device" nsenter -t "$victim" -n ping -c 2 -W 2 -q 10.9.0.1 >/dev/null
check "filter_local=1: the spoof was dropped at local-in" [ "$(counter local_arp_unbound)" -gt 0 ]
check "filter_local=1: the victim's ARP passed at local-in" [ "$(counter local_arp_bound)" -gt 0 ]
check "filter_local=1: a drop's row says local" grep -q "	$mac3	10.9.0.2	[0-9]*	[0-9]*	local\$" $stats
check "filter_local=1: its parameter file" [ "$(cat /sys/module/arp_filter/parameters/filter_local)" = 1 ]
check "filter_local=1: arpfilterctl status shows it" sh -c 'arpfilterctl status | grep -qx "filter_local: on"'
check "filter_local=1: status --json too" sh -c 'arpfilterctl status --json | grep -q "\"filter_local\": true, \"allow_probes\": false}\$"'
check "filter_local=1: status shows a drop's point" sh -c 'arpfilterctl status | grep -q " local\$"'
rmmod arp_filter

# probe ARGS...: the unbound host's arping -D for 10.9.0.2; sets replies.
probe() {
	load "$@"
	replies=$(nsenter -t "$prober" -n arping -D -c 2 -w 3 -I host4 10.9.0.2 2>&1 | sed -n 's/^Received \([0-9]*\) response.*/\1/p')
	probes=$(counter arp_probe)
	shown=$(arpfilterctl status | grep '^allow_probes:')
	rmmod arp_filter
}
probe
check "default: arping -D does not find the victim" [ "${replies:-0}" -eq 0 ]
probe allow_probes=1
check "allow_probes=1: arping -D finds the victim holding 10.9.0.2" [ "${replies:-0}" -gt 0 ]
check "allow_probes=1: the probes were counted" [ "${probes:-0}" -gt 0 ]
check "allow_probes=1: status showed it" [ "$shown" = "allow_probes: on" ]

if insmod /lib/modules/arp_filter.ko filter_local=yes 2>/dev/null; then
	check "filter_local=yes: the load fails" false
else
	check "filter_local=yes: the load fails" true
fi
check "and leaves no module" [ -z "$(grep '^arp_filter ' /proc/modules)" ]
kill "$victim" "$attacker" "$prober"
ip link del br0
echo "switches: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
