# The first boot from the staged root (after guest-hosts.sh and
# device-guest.sh): rcS starts the script before the network (S40network
# notes the switch), the filter at work across the bridge, reload of an
# edited file, a binding added at run time saved by stop, reload and stop
# without the module, restart. Ends by printing the saved file for the
# second boot.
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

net_down
sed 's/^/saved: /' $file
echo "boot1: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
