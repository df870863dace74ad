#!/bin/sh
# Runs in the test VM: the module as a user meets it, with busybox's tools.
# Two hosts, each a network namespace with a veth on bridge br0; arping from
# one to the other while the filter is off, on without bindings, and on with
# them; the listing through cat; a non-root writer refused.
passed=0 failed=0
check() { # check WHAT COMMAND...: the command must succeed
	what=$1; shift
	if "$@"; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAIL: $what"; failed=$((failed + 1)); fi
}
not() { ! "$@"; }
contains() { case $1 in *"$2"*) return 0 ;; esac; return 1; }

ctl=/proc/arp_security/arpfilter
for f in all default; do echo 1 >/proc/sys/net/ipv6/conf/$f/disable_ipv6; done

ip link add br0 type bridge
ip link set br0 up
for n in 1 2; do
	unshare -n sleep 600 &
	eval pid$n=$!
done
# Until both have their namespace.
for pid in "$pid1" "$pid2"; do
	while [ "$(readlink /proc/$pid/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.05; done
done
for n in 1 2; do
	eval pid=\$pid$n
	nsenter -t "$pid" -n sh -c 'echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6'
	# Busybox ip names the peer itself (vethN): make the pair, then name it.
	before=$(ls /sys/class/net)
	ip link add port$n type veth
	peer=$(ls /sys/class/net | grep -v -x -F "$before" | grep -v -x "port$n")
	ip link set "$peer" name host$n
	ip link set port$n master br0
	ip link set port$n up
	ip link set host$n netns "$pid"
	nsenter -t "$pid" -n ip addr add 10.9.0.$n/24 dev host$n
	nsenter -t "$pid" -n ip link set host$n up
	nsenter -t "$pid" -n ip link set lo up
done
sleep 1

# ping1 prints whether host1 gets host2's ARP reply.
ping1() { nsenter -t "$pid1" -n arping -c 1 -w 2 -I host1 10.9.0.2 2>&1 | grep -q 'Received 1 response'; }
mac_of() { nsenter -t "$1" -n ip link show "$2" | sed -n 's|.*link/ether \([0-9a-f:]*\).*|\1|p'; }
mac1=$(mac_of "$pid1" host1)
mac2=$(mac_of "$pid2" host2)

check "insmod arp_filter.ko" insmod /lib/modules/arp_filter.ko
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
echo "$mac1 10.9.0.1 0" >$ctl
check "none again after the sender's binding is removed" not ping1

denied=$(su -s /bin/sh nobody -c "echo ff:ff:ff:ff:ff:ff 255.255.255.255 0 >$ctl" 2>&1)
check "a non-root writer is refused (${denied##*: })" contains "$denied" "Permission denied"
check "the switch stayed on" sh -c "cat $ctl | grep -q '^arp filter enable = 1$'"
check "a non-root reader gets the listing" su -s /bin/sh nobody -c "cat $ctl | grep -q '^arp filter enable = 1$'"
check "rmmod arp_filter" rmmod arp_filter
check "the control file is gone" not test -e $ctl
check "arping gets its reply once the module is gone" ping1

kill "$pid1" "$pid2"
echo "real tools: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
