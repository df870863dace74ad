# The second boot: a fresh guest from the same staged root with the file the
# first boot saved (after guest-hosts.sh and device-guest.sh): start applies
# it, the run-time binding included, and binds the snooper's lease saved
# before the first boot's power cut; then, the module unloaded as by a
# reboot, a broken file at boot leaves the filter off and names the line;
# then /etc read-only, the bindings on a writable partition.
run_init start
check "start succeeds" rc_is 0
check "the filter is on" switch_is 1
check "the binding added at run time in the first boot is back" listed 4 10.9.0.4
check "with the others" sh -c "for n in 1 2 5 6; do grep -q -F \"02:00:00:00:0a:0\$n$tab 10.9.0.\$n\" $ctl || exit 1; done"
# The snooper's lease from before the power cut, bound before apply's bindings.
ip_cl=$(cat /etc/arp_filter/snoop-ip)
check "the snooper's lease from the first boot is bound again ($ip_cl)" grep -q -x -F "02:00:00:00:0c:07$tab $ip_cl" $ctl
check "before the file's bindings were, and so before the filter was on" [ "$(tail -n 1 $ctl)" = "02:00:00:00:0c:07$tab $ip_cl" ]
net
newns cl
host 1 br0 7 "$cl"
nsenter -t "$cl" -n ip addr flush dev host7
nsenter -t "$cl" -n ip link set host7 address 02:00:00:00:0c:07
nsenter -t "$cl" -n ip addr add "$ip_cl/24" dev host7
pid7=$cl
check "its client's ARP crosses the bridge at once" reaches 7
check "the snooper runs again" wait_until 10 sh -c "/usr/sbin/arpfilterctl status | grep -q '^snooper on br0: running'"
kill "$cl"
check "host4's ARP, bound at run time before the reboot, crosses the bridge" reaches 4
check "a spoofed ARP is still dropped" not reaches 3
# The snooper stops with the script; the later starts run without it.
run_init stop
sed -i '/ARP_FILTER_SNOOP\|ARP_FILTER_STATE_DIR/d' /etc/default/arp-filter
check "stop ended the snooper" not sh -c "/usr/sbin/arpfilterctl status | grep -q '^snooper on br0: running'"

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

# /etc read-only, as on flash, and the bindings file on a writable
# partition that ARP_FILTER_BINDINGS names: a binding added at run time
# survives stop and restart.
mkdir -p /data
mount -t tmpfs data /data
mkdir /data/arp_filter
printf 'filter on\n%s 10.9.0.1\n' "$(mac 1)" >/data/arp_filter/bindings
printf 'ARP_FILTER_SAVE_ON_STOP=yes\nARP_FILTER_BINDINGS=/data/arp_filter/bindings\n' >/etc/default/arp-filter
mount --bind /etc /etc && mount -o remount,ro,bind /etc
check "/etc is read-only" not touch /etc/arp_filter/try
run_init start
check "start applies the file on the writable partition" sh -c "[ $rc = 0 ] && grep -q -F '$(mac 1)$tab 10.9.0.1' $ctl && [ \"\$(head -n 1 $ctl)\" = 'arp filter enable = 1' ]"
/usr/sbin/arpfilterctl add "$(mac 8)" 10.9.0.8 >/dev/null
run_init stop
check "stop succeeds with /etc read-only" rc_is 0
check "and saved the run-time binding there" grep -q -x -F "$(mac 8) 10.9.0.8" /data/arp_filter/bindings
rmmod arp_filter
run_init restart
check "restart succeeds (exit 0)" rc_is 0
check "and the run-time binding is back" listed 8 10.9.0.8
rm /data/arp_filter/bindings
run_init stop
check "stop after the file was deleted succeeds" rc_is 0
check "and leaves it deleted" not test -e /data/arp_filter/bindings
umount /etc
echo "boot2: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
