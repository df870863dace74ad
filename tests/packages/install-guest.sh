#!/bin/sh
# Runs in the test VM with the packages' files in place: the DKMS-built module
# under /lib/modules/$(uname -r)/updates/dkms, arpfilterctl, the unit, the
# example bindings file. Runs the unit's commands as systemd would, then the
# README's administrator steps.
# The guest's busybox stands in for kmod, as /sbin/modprobe is on Debian.
mkdir -p /sbin
ln -sf /bin/busybox /sbin/modprobe
export PATH=/usr/sbin:/sbin:/bin
# What status shows of the stats file while no frame has been judged.
no_counters='counters:
  arp_exempt      0
  arp_filter_off  0
  arp_bound       0
  arp_unbound     0
  arp_truncated   0
last drops: 0'
passed=0 failed=0
check() { # check WHAT COMMAND...
	what=$1; shift
	if "$@" >/tmp/o 2>&1; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAIL: $what"; cat /tmp/o; failed=$((failed + 1)); fi
}
unit=/lib/systemd/system/arp-filter.service
# The unit's ExecStart= and ExecStop= lines, systemd's "$$" a plain "$", and
# a line whose failure systemd ignores ("-") run with "|| true".
lines() { sed -n "s/^$1=//p" $unit | sed -e 's/\$\$/$/g' -e 's/^-\(.*\)$/\1 || true/'; }
# What they run in: the unit's Environment= defaults, then /etc/default/arp-filter over them.
unit_env="export $(lines Environment); . /etc/default/arp-filter; export ARP_FILTER_SAVE_ON_STOP ARP_FILTER_BINDINGS;"

check "the unit's ExecStart lines: modprobe, then apply the example file" sh -e -c "$unit_env $(lines ExecStart)"
check "the module came from /lib/modules/$(uname -r)/updates/dkms" sh -c 'grep -q "^arp_filter " /proc/modules'
check "status shows the example's switch: off" sh -c 'arpfilterctl status | grep -qx "filter: off"'
cat >/etc/arp_filter/bindings <<'B'
# the README's example
filter on
10:22:33:44:55:66 192.168.1.1
00:11:22:33:44:55 192.168.1.2
B
check "check the edited file" arpfilterctl check /etc/arp_filter/bindings
check "apply it" arpfilterctl apply /etc/arp_filter/bindings
check "status shows it" sh -c '[ "$(arpfilterctl status)" = "$(printf "filter: on\nbindings: 2 of 50, newest first\nMAC                IPv4             ORIGIN\n00:11:22:33:44:55  192.168.1.2      static\n10:22:33:44:55:66  192.168.1.1      static\n%s\nexempt ports: wl* eth5* eth6*\nfilter_local: off\nallow_probes: off" "$1")" ]' - "$no_counters"
arpfilterctl add 02:00:00:00:00:01 10.0.0.1
check "ExecStop with the default setting saves nothing" sh -c "$unit_env $(lines ExecStop); ! grep -q 10.0.0.1 /etc/arp_filter/bindings"
echo ARP_FILTER_SAVE_ON_STOP=yes >>/etc/default/arp-filter
check "ExecStop with ARP_FILTER_SAVE_ON_STOP=yes saves" sh -c "$unit_env $(lines ExecStop); grep -qx '02:00:00:00:00:01 10.0.0.1' /etc/arp_filter/bindings"
# The package's modprobe.d file leaves the default; an option set there is
# what the next load exempts (busybox's modprobe reads the file as kmod's does).
conf=/etc/modprobe.d/arp_filter.conf
check "the packaged $conf sets no option" sh -c "! grep -q '^options' $conf"
check "the module runs with the default exempt ports" sh -c '[ "$(cat /sys/module/arp_filter/parameters/exempt_ports)" = wl,eth5,eth6 ]'
cp $conf /tmp/conf.orig
echo 'options arp_filter exempt_ports=lan4,up' >>$conf
rmmod arp_filter
check "an option in $conf is the next load's" sh -c 'modprobe arp_filter && [ "$(arpfilterctl status | grep "^exempt ports:")" = "exempt ports: lan4* up*" ]'
cp /tmp/conf.orig $conf
rmmod arp_filter
check "after a reload, the unit's commands bring it all back" sh -e -c "$unit_env $(lines ExecStart); arpfilterctl status | grep -q '^02:00:00:00:00:01  10.0.0.1 *static$'"
echo "installed packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
