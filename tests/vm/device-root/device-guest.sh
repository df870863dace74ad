# Put after guest-hosts.sh in front of each boot's script: the staged init
# script run as a boot runs it, and a bridge whose hosts have fixed MACs, so
# that the bindings file can be written before the guest boots: host1 and
# host2 bound in the file, host3 claiming host1's address 10.9.0.1 with its
# own MAC, host4 (10.9.0.4) unbound until a binding is added at run time.
ctl=/proc/arp_security/arpfilter
stats=/proc/arp_security/arpfilter_stats
init=/etc/init.d/arp-filter
file=/etc/arp_filter/bindings
tab=$(printf '\t')
mac() { printf '02:00:00:00:0a:%02x' "$1"; }

# run_init ACTION: the init script with its output on the console, as at
# boot, and in $out; its exit status in $rc.
run_init() {
	"$init" "$1" </dev/null >/tmp/init.out 2>&1
	rc=$?
	out=$(cat /tmp/init.out)
	{ echo "arp-filter $1 (exit $rc):"; cat /tmp/init.out; } >/dev/console
	[ -z "$out" ] || printf '%s\n' "$out" | sed "s/^/  $1: /"
}
rc_is() { [ "$rc" = "$1" ]; }
loaded() { grep -q '^arp_filter ' /proc/modules; }
switch_is() { [ "$(head -n 1 $ctl)" = "arp filter enable = $1" ]; }
listed() { grep -q -x -F "$(mac "$1")$tab $2" $ctl; }
bindings_listed() { [ "$(($(wc -l <$ctl) - 2))" = "$1" ]; }

net() {
	ipv6_off all
	ipv6_off default
	ip link add br0 type bridge
	ip link set br0 up
	for n in 1 2 3 4; do
		newns p
		eval "pid$n=$p"
		host 1 br0 $n "$p"
		nsenter -t "$p" -n ip link set host$n down
		nsenter -t "$p" -n ip link set host$n address "$(mac $n)"
		nsenter -t "$p" -n ip link set host$n up
	done
	nsenter -t "$pid3" -n ip addr flush dev host3
	nsenter -t "$pid3" -n ip addr add 10.9.0.1/24 dev host3
	sleep 1
}
net_down() { kill "$pid1" "$pid2" "$pid3" "$pid4"; ip link del br0; }
# reaches N: host N's ARP request crosses the bridge and host2's reply comes back.
reaches() { eval "p=\$pid$1"; nsenter -t "$p" -n arping -c 1 -w 2 -I "host$1" 10.9.0.2 2>&1 | grep -q 'Received 1 response'; }
# The spoofed request is among the stats file's last drops.
spoof_dropped() { grep -q "^port3$tab[0-9]*$tab$(mac 3)${tab}10.9.0.1$tab" $stats; }
