#!/bin/sh
# Runs in the test VM, after guest-hosts.sh: ARP poisoning across the bridge
# with the tools attackers use. A victim (10.9.0.1) and its gateway
# (10.9.0.2) behind two ports of br0, an attacker (10.9.0.3) behind a third,
# all three bound to their true MACs. Each tool runs for a few seconds while
# the victim pings the gateway and both neighbour tables are watched: with the
# filter on, both keep the true MACs, the ping flows, the spoofed replies are
# counted unbound and the hosts' own ARP bound; with the filter off, the same
# attack must turn the victim's entry for the gateway into the attacker's MAC.
# Last, the device itself (10.9.0.254 on br0) is the target: with the
# default the attack turns its entry for the victim, with filter_local=1 it
# does not, and the device's ping of the victim flows.
ctl=/proc/arp_security/arpfilter
stats=/proc/arp_security/arpfilter_stats
seconds=${ATTACK_SECONDS:-6}
ipv6_off all
ipv6_off default

ip link add br0 type bridge
ip link set br0 up
ip addr add 10.9.0.254/24 dev br0
newns victim
newns gateway
newns attacker
host 1 br0 1 "$victim"
host 1 br0 2 "$gateway"
host 1 br0 3 "$attacker"
sleep 1
mac1=$(mac_of "$victim" host1)
mac2=$(mac_of "$gateway" host2)
mac3=$(mac_of "$attacker" host3)

check "insmod arp_filter.ko" insmod /lib/modules/arp_filter.ko
for pair in "$mac1 10.9.0.1" "$mac2 10.9.0.2" "$mac3 10.9.0.3"; do echo "$pair 1" >$ctl; done

# neigh PID IP: the MAC that PID's namespace holds for IP, if any.
neigh() { nsenter -t "$1" -n ip neigh show | awk -v ip="$2" '$1 == ip { for (i = 2; i < NF; i++) if ($i == "lladdr") print $(i + 1) }'; }
counter() { sed -n "s/^$1 //p" $stats; }

# finish: the pinger's echo replies into pinged, and the tool's end (the
# tools put the true MACs back before they end).
finish() {
	wait $pinger
	pinged=$(sed -n 's/.* \([0-9]*\) packets received.*/\1/p' /tmp/ping.log)
	i=0
	while kill -0 $tool 2>/dev/null && [ $i -lt 150 ]; do sleep 0.1; i=$((i + 1)); done
	kill $tool 2>/dev/null
	wait $tool
}

# attack NAME COMMAND...: COMMAND in the attacker's namespace for $seconds
# (it must end by itself); meanwhile the victim pings the gateway and the
# neighbour entries are sampled. Sets poisoned (samples with the attacker's
# MAC in either table), victim_poisoned (in the victim's entry for the
# gateway), true_seen (samples with the true MACs in both),
# samples, pinged (echo replies of 5 a second), unbound and bound (growth).
attack() {
	name=$1
	shift
	nsenter -t "$victim" -n ip neigh flush dev host1 >/dev/null 2>&1
	nsenter -t "$gateway" -n ip neigh flush dev host2 >/dev/null 2>&1
	unbound0=$(counter arp_unbound) bound0=$(counter arp_bound)
	# The hosts meet first, by their own ARP.
	nsenter -t "$victim" -n ping -c 1 -W 2 10.9.0.2 >/dev/null 2>&1
	nsenter -t "$attacker" -n "$@" >/tmp/attack.log 2>&1 &
	tool=$!
	nsenter -t "$victim" -n ping -q -i 0.2 -w "$seconds" 10.9.0.2 >/tmp/ping.log 2>&1 &
	pinger=$!
	poisoned=0 victim_poisoned=0 true_seen=0 samples=0
	end=$(($(date +%s) + seconds))
	while [ "$(date +%s)" -lt $end ]; do
		v=$(neigh "$victim" 10.9.0.2) g=$(neigh "$gateway" 10.9.0.1)
		samples=$((samples + 1))
		if [ "$v" = "$mac3" ] || [ "$g" = "$mac3" ]; then poisoned=$((poisoned + 1)); fi
		if [ "$v" = "$mac3" ]; then victim_poisoned=$((victim_poisoned + 1)); fi
		if [ "$v" = "$mac2" ] && [ "$g" = "$mac1" ]; then true_seen=$((true_seen + 1)); fi
		if [ "$samples" -eq 6 ] && [ -n "${show_stats:-}" ]; then
			echo "--- $stats during $name:"
			cat $stats
			echo "---"
			show_stats=
		fi
		sleep 0.5
	done
	finish
	unbound=$(($(counter arp_unbound) - unbound0)) bound=$(($(counter arp_bound) - bound0))
	echo "$name: $samples samples, $poisoned poisoned, $true_seen true; $pinged echo replies; unbound +$unbound, bound +$bound"
}

# defeated NAME: what the filter must have made of the last attack.
defeated() {
	check "$1, filter on: no neighbour entry ever held the attacker's MAC" [ "$poisoned" -eq 0 ]
	check "$1, filter on: both kept the true MACs" [ "$true_seen" -eq "$samples" ]
	check "$1, filter on: the ping flowed" [ "${pinged:-0}" -ge $((seconds * 5 / 2)) ]
	check "$1, filter on: the spoofed ARP was counted unbound" [ "$unbound" -gt 0 ]
	check "$1, filter on: the hosts' own ARP was counted bound" [ "$bound" -gt 0 ]
}

# arpspoof tells the victim that the gateway is at the attacker's MAC, and
# the gateway the same of the victim, every 2 s; on SIGTERM it re-ARPs the
# true MACs and ends.
run_arpspoof() {
	attack arpspoof timeout -s TERM "$seconds" /usr/sbin/arpspoof -i host3 -t 10.9.0.1 -r 10.9.0.2
}
# ettercap poisons both ways (text mode, quiet), and quits on "q".
run_ettercap() {
	attack ettercap sh -c "{ sleep $seconds; printf q; } | /usr/bin/ettercap -T -q -i host3 -M arp:remote /10.9.0.1// /10.9.0.2//"
}

# attack_device COMMAND...: as attack, with the device as the one attacked:
# it pings the victim while its entry for the victim is sampled. Sets
# poisoned, true_seen, samples, pinged and local_unbound (growth).
attack_device() {
	ip neigh flush dev br0 >/dev/null 2>&1
	local0=$(counter local_arp_unbound)
	ping -c 1 -W 2 10.9.0.1 >/dev/null 2>&1
	nsenter -t "$attacker" -n "$@" >/tmp/attack.log 2>&1 &
	tool=$!
	ping -q -i 0.2 -w "$seconds" 10.9.0.1 >/tmp/ping.log 2>&1 &
	pinger=$!
	poisoned=0 true_seen=0 samples=0
	end=$(($(date +%s) + seconds))
	while [ "$(date +%s)" -lt $end ]; do
		d=$(neigh 1 10.9.0.1)
		samples=$((samples + 1))
		if [ "$d" = "$mac3" ]; then poisoned=$((poisoned + 1)); fi
		if [ "$d" = "$mac1" ]; then true_seen=$((true_seen + 1)); fi
		sleep 0.5
	done
	finish
	local_unbound=$(($(counter local_arp_unbound) - ${local0:-0}))
	echo "arpspoof on the device: $samples samples, $poisoned poisoned, $true_seen true; $pinged echo replies; local unbound +$local_unbound"
}
# arpspoof tells the device that the victim is at the attacker's MAC.
run_arpspoof_device() {
	attack_device timeout -s TERM "$seconds" /usr/sbin/arpspoof -i host3 -t 10.9.0.254 10.9.0.1
}

# The test can leave it off, to show that the checks below then fail.
[ -n "${leave_filter_off:-}" ] || echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl
show_stats=1
run_arpspoof
defeated arpspoof
run_ettercap
defeated ettercap

echo "ff:ff:ff:ff:ff:ff 255.255.255.255 0" >$ctl
run_arpspoof
check "arpspoof, filter off: the victim's entry for the gateway turned into the attacker's MAC" [ "$victim_poisoned" -gt 0 ]
run_ettercap
check "ettercap, filter off: the victim's entry for the gateway turned into the attacker's MAC" [ "$victim_poisoned" -gt 0 ]

# The device as the target: the default judges only what the bridge forwards.
[ -n "${leave_filter_off:-}" ] || echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl
run_arpspoof_device
check "arpspoof on the device, default: its entry for the victim turned into the attacker's MAC" [ "$poisoned" -gt 0 ]
check "rmmod arp_filter" rmmod arp_filter
check "insmod arp_filter.ko filter_local=1" insmod /lib/modules/arp_filter.ko filter_local=1
for pair in "$mac1 10.9.0.1" "$mac2 10.9.0.2" "$mac3 10.9.0.3"; do echo "$pair 1" >$ctl; done
[ -n "${leave_filter_off:-}" ] || echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl
run_arpspoof_device
check "arpspoof on the device, filter_local=1: its entry never held the attacker's MAC" [ "$poisoned" -eq 0 ]
check "arpspoof on the device, filter_local=1: it kept the victim's true MAC" [ "$true_seen" -eq "$samples" ]
check "arpspoof on the device, filter_local=1: its ping of the victim flowed" [ "${pinged:-0}" -ge $((seconds * 5 / 2)) ]
check "arpspoof on the device, filter_local=1: the spoofed ARP was dropped at local-in" [ "$local_unbound" -gt 0 ]

if [ "$failed" -ne 0 ]; then
	echo "--- the last tool's output:"
	tail -n 20 /tmp/attack.log
fi
check "rmmod arp_filter" rmmod arp_filter
kill "$victim" "$gateway" "$attacker"
echo "attack: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
