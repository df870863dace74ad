# The first boot from the staged root (after guest-hosts.sh and
# device-guest.sh): rcS starts the script before the network (S40network
# notes the switch), the filter at work across the bridge, reload of an
# edited file, a binding added at run time saved by stop, reload and stop
# without the module, restart; the snooper started by it, its lease saved
# and the clock stepped. Ends by printing the saved files for the second
# boot, which it ends without a stop.
/etc/init.d/rcS </dev/null >/tmp/init.out 2>&1
{ echo "rcS:"; cat /tmp/init.out; } >/dev/console
sed 's/^/  rcS: /' /tmp/init.out
check "rcS's S39arp-filter loaded the module (modprobe, from the staged modules.dep)" loaded
check "the filter was on when S40network started ($(cat /tmp/at-network))" sh -c '[ "$(cat /tmp/at-network)" = "arp filter enable = 1" ]'
check "the filter is on" switch_is 1
check "host1's and host2's bindings listed, and no other" sh -c "grep -q -F '$(mac 1)$tab 10.9.0.1' $ctl && grep -q -F '$(mac 2)$tab 10.9.0.2' $ctl && [ \$(wc -l <$ctl) = 4 ]"
run_init status
check "status: exit 0" rc_is 0
check "status shows the filter on and the bindings" sh -c "printf '%s\n' \"\$0\" | grep -q '^filter: on$' && printf '%s\n' \"\$0\" | grep -q '^bindings: 2 of 50'" "$out"

net
check "a bound host's ARP crosses the bridge" reaches 1
check "a spoofed ARP (host3 claiming host1's 10.9.0.1) is dropped" not reaches 3
check "and listed among the last drops" spoof_dropped
check "an unbound host's ARP is dropped" not reaches 4

echo "$(mac 5) 10.9.0.5" >>$file
run_init reload
check "reload succeeds" rc_is 0
check "reload applied the edit" listed 5 10.9.0.5

/usr/sbin/arpfilterctl add "$(mac 4)" 10.9.0.4 >/dev/null
check "host4 passes once bound at run time" reaches 4
run_init stop
check "stop succeeds" rc_is 0
check "stop left the module loaded" loaded
check "stop saved the run-time binding to the file" grep -q -x -F "$(mac 4) 10.9.0.4" $file

rmmod arp_filter
cp $file /tmp/saved
run_init status
check "status without the module: exit 3" rc_is 3
run_init stop
check "stop with the module unloaded succeeds (nothing to save)" rc_is 0
check "and leaves the file as it was" cmp -s $file /tmp/saved
run_init reload
check "reload with the module unloaded succeeds" rc_is 0
check "and loads the module, applying the file" sh -c "grep -q '^arp_filter ' /proc/modules && grep -q -F '$(mac 4)$tab 10.9.0.4' $ctl && [ \"\$(head -n 1 $ctl)\" = 'arp filter enable = 1' ]"

/usr/sbin/arpfilterctl add "$(mac 6)" 10.9.0.6 >/dev/null
run_init restart
check "restart succeeds" rc_is 0
check "restart kept a binding added at run time (saved, then applied)" listed 6 10.9.0.6
check "the module held five bindings" bindings_listed 5

# The snooper under the init script, its leases on a writable partition: a
# client bound from busybox's udhcpd upstream (behind eth5up, a port the
# module exempts, so trusted), its lease saved within the write delay, the
# wall clock stepped a day either way; then the boot ends without a stop, as
# at a power cut, and the second binds it at start.
mkdir -p /data/arp_filter
printf 'ARP_FILTER_SNOOP=br0\nARP_FILTER_STATE_DIR=/data/arp_filter\nARP_FILTER_SNOOP_WRITE_DELAY=1\n' >>/etc/default/arp-filter
newns srv
host 1 br0 6 "$srv"
ip link set port6 down
ip link set port6 name eth5up
ip link set eth5up up
newns cl
host 1 br0 7 "$cl"
nsenter -t "$cl" -n ip addr flush dev host7
nsenter -t "$cl" -n ip link set host7 address 02:00:00:00:0c:07
printf 'start 10.9.0.50\nend 10.9.0.60\ninterface host6\nlease_file /tmp/udhcpd.leases\noption subnet 255.255.255.0\noption lease 3600\n' >/tmp/udhcpd.conf
: >/tmp/udhcpd.leases
nsenter -t "$srv" -n udhcpd -f /tmp/udhcpd.conf >/dev/null 2>&1 &
udhcpd_pid=$!
printf '#!/bin/sh\n[ "$1" = bound ] && ip addr add "$ip/24" dev "$interface" && echo "$ip" >/tmp/cl.ip\nexit 0\n' >/tmp/udhcpc.sh
chmod 755 /tmp/udhcpc.sh
run_init restart
check "restart with ARP_FILTER_SNOOP: exit 0" rc_is 0
check "the snooper runs, started by the init script" wait_until 10 sh -c "/usr/sbin/arpfilterctl status | grep -q '^snooper on br0: running'"
check "it trusts the exempt uplink" wait_until 5 sh -c "/usr/sbin/arpfilterctl status | grep -q -x -F '  trusted ports: wl*, eth5*, eth6* (the ports the module exempts)'"
nsenter -t "$cl" -n udhcpc -i host7 -q -n -t 10 -T 1 -s /tmp/udhcpc.sh >/dev/null 2>&1
ip_cl=$(cat /tmp/cl.ip 2>/dev/null)
check "the client got a lease from upstream ($ip_cl)" [ -n "$ip_cl" ]
check "and is bound" wait_until 5 grep -q -x -F "02:00:00:00:0c:07$tab $ip_cl" $ctl
check "the lease is saved within the write delay" wait_until 5 grep -q -s "^lease 02:00:00:00:0c:07 $ip_cl " /data/arp_filter/snoop-br0.leases
cp $ctl /tmp/before-steps
date -s "@$(($(date +%s) + 86400))" >/dev/null
sleep 2
/usr/sbin/arpfilterctl status >/dev/null
check "the wall clock a day on changes no binding" cmp -s $ctl /tmp/before-steps
date -s "@$(($(date +%s) - 172800))" >/dev/null
sleep 2
/usr/sbin/arpfilterctl status >/dev/null
check "a day back neither" cmp -s $ctl /tmp/before-steps
date -s "@$(($(date +%s) + 86400))" >/dev/null
check "the snooper still runs" sh -c "/usr/sbin/arpfilterctl status | grep -q '^snooper on br0: running'"
kill "$udhcpd_pid" "$srv" "$cl"
sed 's/^/snoopsaved: /' /data/arp_filter/snoop-br0.leases
echo "snoopip: $ip_cl"

net_down
sed 's/^/saved: /' $file
echo "boot1: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
