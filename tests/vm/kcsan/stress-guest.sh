#!/bin/sh
# Runs in the KCSAN kernel's VM after guest-hosts.sh (kcsan/run): commands
# that change the very binding the frames look up, back to back on CPU 0,
# while ARP from that pair is judged on CPU 1. Under the read lock the
# verdict never meets a command's writes; without it, KCSAN reports the race
# (a report on the console fails the run). SECONDS from the first line of
# /etc/kcsan-seconds, written by the runner.
ctl=/proc/arp_security/arpfilter
seconds=$(cat /etc/kcsan-seconds 2>/dev/null || echo 20)
ipv6_off all
ipv6_off default
rmmod arp_filter 2>/dev/null
insmod /lib/modules/arp_filter.ko
# Only warnings and worse on the console: the commands' log lines stay in the log.
echo 4 >/proc/sys/kernel/printk

newns h1
newns h2
ip link add br0 type bridge
ip link set br0 up
host 1 br0 1 "$h1"
host 1 br0 2 "$h2"
sleep 1
mac=02:00:00:00:aa:01
echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl
echo "$mac 10.9.0.1 1" >$ctl

# (busybox's taskset takes a mask, not a list: 1 is CPU 0, 2 is CPU 1.)
# The writer: remove and add the pair again, and a second pair in the same
# table, with nothing between the writes.
taskset 1 sh -c "
	end=\$((\$(date +%s) + $seconds))
	n=0
	while [ \$(date +%s) -lt \$end ]; do
		for i in 1 2 3 4 5 6 7 8 9 10; do
			echo '$mac 10.9.0.1 0' >$ctl
			echo '$mac 10.9.0.1 1' >$ctl
			echo '02:00:00:00:aa:02 10.9.0.2 1' >$ctl
			echo '02:00:00:00:aa:02 10.9.0.2 0' >$ctl
		done
		n=\$((n + 40))
	done
	echo \$n >/tmp/kcsan-commands" &
writer=$!
# The verdicts: the pair's ARP, as fast as one sender goes, on the other CPU.
frames=0
while kill -0 $writer 2>/dev/null; do
	nsenter -t "$h1" -n taskset 2 af-access arp host1 $mac 10.9.0.1 2000 || break
	frames=$((frames + 2000))
done
wait $writer
# Where the verdicts ran: on CPU 1, or the stress proves nothing.
grep 'NET_RX' /proc/softirqs
cpu1=$(awk '$1 == "NET_RX:" && $3 > $2 { print ", verdicts on CPU 1" }' /proc/softirqs)
judged=$(awk '/^arp_(bound|unbound) / { n += $2 } END { print n + 0 }' /proc/arp_security/arpfilter_stats)
echo "kcsan stress: $(cat /tmp/kcsan-commands) commands, $frames frames in ${seconds}s, $judged judged$cpu1"
# KCSAN's own counters: watchpoints set, races seen.
[ ! -r /sys/kernel/debug/kcsan ] || grep -v '^ ' /sys/kernel/debug/kcsan
rmmod arp_filter
