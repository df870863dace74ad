# The second boot: a fresh guest from the same staged root with the file the
# first boot saved (after guest-hosts.sh and device-guest.sh): start applies
# it, the run-time binding included; then, the module unloaded as by a
# reboot, a broken file at boot leaves the filter off and names the line.
run_init start
check "start succeeds" rc_is 0
check "the filter is on" switch_is 1
check "the binding added at run time in the first boot is back" listed 4 10.9.0.4
check "with the others" sh -c "for n in 1 2 5 6; do grep -q -F \"02:00:00:00:0a:0\$n$tab 10.9.0.\$n\" $ctl || exit 1; done"
net
check "host4's ARP, bound at run time before the reboot, crosses the bridge" reaches 4
check "a spoofed ARP is still dropped" not reaches 3

rmmod arp_filter
cat >$file <<EOT
filter on
$(mac 1) 10.9.0.1
$(mac 7) 10.9.0.300
EOT
run_init start
check "start with a broken file fails" not rc_is 0
check "and says which line (${out%%
*})" contains "$out" "$file:3:"
check "the module is loaded with the filter off" sh -c "grep -q '^arp_filter ' /proc/modules && [ \"\$(head -n 1 $ctl)\" = 'arp filter enable = 0' ]"
check "and no binding" bindings_listed 0
check "so ARP passes while the file is mended" reaches 3
net_down
echo "boot2: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
