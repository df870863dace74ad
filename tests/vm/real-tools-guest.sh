#!/bin/sh
# Runs in the test VM, after guest-hosts.sh: the module as a user meets it,
# with busybox's tools. arping from one host to another while the filter is
# off, on without bindings, and on with them; a second bridge in a namespace
# made after the load; the listing through cat; a non-root writer refused.
# Where the guest has iputils' arping (an x86_64 guest, from the host), it is
# tried beside busybox's, and an RFC 5227 probe (arping -D, sender 0.0.0.0)
# from a bound host is dropped and counted unbound.
ctl=/proc/arp_security/arpfilter
stats=/proc/arp_security/arpfilter_stats
ipv6_off all
ipv6_off default

# The first switch is the initial namespace's, made before the module is loaded.
ip link add br0 type bridge
ip link set br0 up
newns pid1
newns pid2
host 1 br0 1 "$pid1"
host 1 br0 2 "$pid2"
sleep 1

# ping1 prints whether host1 gets host2's ARP reply.
ping1() { nsenter -t "$pid1" -n arping -c 1 -w 2 -I host1 10.9.0.2 2>&1 | grep -q 'Received 1 response'; }
# ping3 prints whether host3 gets host4's ARP reply, across the second switch.
ping3() { nsenter -t "$pid3" -n arping -c 1 -w 2 -I host3 10.9.0.4 2>&1 | grep -q 'Received 1 response'; }
mac1=$(mac_of "$pid1" host1)
mac2=$(mac_of "$pid2" host2)

check "insmod arp_filter.ko" insmod /lib/modules/arp_filter.ko
check "the kernel names it arp_filter" grep -q '^arp_filter ' /proc/modules
check "the listing of a fresh load" sh -c "[ \"\$(cat $ctl)\" = \"\$(printf 'arp filter enable = 0\nMAC\t\t\t\tip')\" ]"
check "arping gets its reply while the filter is off" ping1
echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl
check "the switch is on" sh -c "cat $ctl | grep -q '^arp filter enable = 1$'"
check "no reply once the filter is on without bindings" not ping1
echo "$mac2 10.9.0.2 1" >$ctl
check "still none with only the replier bound" not ping1
echo "$mac1 10.9.0.1 1" >$ctl
check "a reply again with both hosts bound" ping1
check "cat lists both bindings, newest first" sh -c "[ \"\$(cat $ctl)\" = \"\$(printf 'arp filter enable = 1\nMAC\t\t\t\tip\n%s\t 10.9.0.1\n%s\t 10.9.0.2' $mac1 $mac2)\" ]"
check "anyone reads the stats, mode 0444" sh -c "[ \"\$(stat -c %a $stats)\" = 444 ]"
if [ -x /usr/bin/arping ]; then
	# iputils' arping: its own words for a reply.
	iping1() { nsenter -t "$pid1" -n /usr/bin/arping -c 1 -w 2 -I host1 10.9.0.2 2>&1 | grep -q 'Received 1 response'; }
	check "iputils arping gets its reply with both hosts bound" iping1
	# arping -D succeeds when nobody answers. The probe's owner answers it while the filter is off.
	probe() { nsenter -t "$pid1" -n /usr/bin/arping -D -c 1 -w 2 -I host1 10.9.0.2 >/dev/null 2>&1; }
	echo "ff:ff:ff:ff:ff:ff 255.255.255.255 0" >$ctl
	check "iputils arping -D (RFC 5227 probe) hears the owner while the filter is off" not probe
	echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl
	unbound_before=$(sed -n 's/^arp_unbound //p' $stats)
	check "the probe from a bound MAC is dropped: its sender 0.0.0.0 is no binding's" probe
	check "and counted unbound" sh -c "[ \$(sed -n 's/^arp_unbound //p' $stats) -gt $unbound_before ]"
	initial_ns=$(readlink /proc/self/ns/net | tr -dc 0-9)
	check "and listed as the newest drop" sh -c "sed -n 8p $stats | grep -q '^port1	$initial_ns	$mac1	0.0.0.0	[0-9]*	[0-9]*\$'"
else
	echo "skip: no iputils arping in this guest (the host's runs in an x86_64 guest only)"
fi
echo "$mac1 10.9.0.1 0" >$ctl
check "none again after the sender's binding is removed" not ping1

# A second switch, in a namespace made after the module was loaded, is filtered too.
newns sw
newns pid3
newns pid4
nsenter -t "$sw" -n ip link add br1 type bridge
nsenter -t "$sw" -n ip link set br1 up
host "$sw" br1 3 "$pid3"
host "$sw" br1 4 "$pid4"
sleep 1
check "a bridge in a namespace made after the load is filtered" not ping3
echo "$(mac_of "$pid3" host3) 10.9.0.3 1" >$ctl
echo "$(mac_of "$pid4" host4) 10.9.0.4 1" >$ctl
check "and passes its bound hosts" ping3

denied=$(su -s /bin/sh nobody -c "echo ff:ff:ff:ff:ff:ff 255.255.255.255 0 >$ctl" 2>&1)
check "a non-root writer is refused (${denied##*: })" contains "$denied" "Permission denied"
check "the switch stayed on" sh -c "cat $ctl | grep -q '^arp filter enable = 1$'"
check "a non-root reader gets the listing" su -s /bin/sh nobody -c "cat $ctl | grep -q '^arp filter enable = 1$'"
check "rmmod arp_filter" rmmod arp_filter
check "the control file is gone" not test -e $ctl
check "arping gets its reply once the module is gone" ping1

kill "$pid1" "$pid2" "$pid3" "$pid4" "$sw"
echo "real tools: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
