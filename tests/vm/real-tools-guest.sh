#!/bin/sh
# Runs in the test VM: the module as a user meets it, with busybox's tools.
# Hosts are network namespaces with a veth on a bridge; arping from one to
# another while the filter is off, on without bindings, and on with them; a
# second bridge in a namespace made after the load; the listing through cat;
# a non-root writer refused.
passed=0 failed=0
check() { # check WHAT COMMAND...: the command must succeed
	what=$1; shift
	if "$@"; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAIL: $what"; failed=$((failed + 1)); fi
}
not() { ! "$@"; }
contains() { case $1 in *"$2"*) return 0 ;; esac; return 1; }

ctl=/proc/arp_security/arpfilter
# No IPv6 chatter on the ports (where the kernel has IPv6 at all).
ipv6_off() { [ ! -d /proc/sys/net/ipv6 ] || echo 1 >/proc/sys/net/ipv6/conf/$1/disable_ipv6; }
ipv6_off all
ipv6_off default

# newns VAR: a process holding a new network namespace, its pid in VAR.
newns() {
	unshare -n sleep 600 &
	while [ "$(readlink /proc/$!/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.05; done
	nsenter -t $! -n sh -c '[ ! -d /proc/sys/net/ipv6 ] || echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6'
	eval "$1=$!"
}
# host SWITCH BRIDGE N HOSTPID: a veth from bridge BRIDGE in SWITCH's
# namespace to host N (address 10.9.0.N) in HOSTPID's.
host() {
	in_sw="nsenter -t $1 -n"
	# Busybox ip cannot name the peer, and 4.1 gives an unnamed peer the
	# other end's name (File exists): make the pair unnamed, rename both ends.
	before=$($in_sw ip -o link | sed 's/^[0-9]*: \([^:@]*\).*/\1/')
	$in_sw ip link add type veth
	set -- "$@" $($in_sw ip -o link | sed 's/^[0-9]*: \([^:@]*\).*/\1/' | grep -v -x -F "$before")
	$in_sw ip link set "$5" name port$3
	$in_sw ip link set "$6" name host$3
	$in_sw ip link set port$3 master "$2"
	$in_sw ip link set port$3 up
	$in_sw ip link set host$3 netns "$4"
	nsenter -t "$4" -n ip addr add 10.9.0.$3/24 dev host$3
	nsenter -t "$4" -n ip link set host$3 up
}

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
mac_of() { nsenter -t "$1" -n ip link show "$2" | sed -n 's|.*link/ether \([0-9a-f:]*\).*|\1|p'; }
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
