#!/bin/sh
# Put in front of a guest script by its test (the guest gets one file): hosts are
# network namespaces, each with a veth whose other end is a port of a bridge.

# The uptime in hundredths of a second, with no leading zero, which the
# shell's arithmetic would read as octal in the first second.
centis() { cut -d' ' -f1 /proc/uptime | tr -d . | sed 's/^0*\([0-9]\)/\1/'; }
# wait_until SECONDS COMMAND...: true once COMMAND is, within SECONDS.
wait_until() {
	end=$(($(centis) + $1 * 100))
	shift
	until "$@"; do
		[ "$(centis)" -lt $end ] || return 1
		sleep 0.05
	done
}

# No IPv6 chatter on the ports (where the kernel has IPv6 at all).
ipv6_off() { [ ! -d /proc/sys/net/ipv6 ] || echo 1 >/proc/sys/net/ipv6/conf/$1/disable_ipv6; }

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
mac_of() { nsenter -t "$1" -n ip link show "$2" | sed -n 's|.*link/ether \([0-9a-f:]*\).*|\1|p'; }

passed=0 failed=0
check() { # check WHAT COMMAND...: the command must succeed
	what=$1; shift
	if "$@"; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAIL: $what"; failed=$((failed + 1)); fi
}
not() { ! "$@"; }
contains() { case $1 in *"$2"*) return 0 ;; esac; return 1; }
