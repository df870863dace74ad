#!/bin/sh
# Runs as a unit in the booted Debian 12 root (see run), as root, without a
# network: the packages in /root/debs, what they depend on in apt's cache.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
passed=0 failed=0
ok() { echo "ok: $1"; passed=$((passed + 1)); }
bad() { echo "FAIL: $1"; failed=$((failed + 1)); }
# check WHAT COMMAND...: it exits 0 (its output shown if not).
check() {
	what=$1
	shift
	if "$@" >/tmp/out 2>&1; then ok "$what"; else bad "$what"; tail -n 30 /tmp/out; fi
}
not() { ! "$@"; }
# same WHAT WANT GOT
same() {
	if [ "$2" = "$3" ]; then ok "$1"; else bad "$1"; printf '  want: %s\n  got:  %s\n' "$2" "$3"; fi
}
# The module's switch and bindings, oldest first, as a file would have them.
state() { arpfilterctl save | grep -v '^#'; }
b() { printf '02:00:00:00:00:0%s 10.0.0.%s' "$1" "$1"; }
file=/etc/arp_filter/bindings
unit=arp-filter.service

listing=/proc/arp_security/arpfilter
# The module's listing, bindings oldest first, as a file would have them, without the tool.
listed() {
	sed -n '1s/^arp filter enable = 1$/filter on/p; 1s/^arp filter enable = 0$/filter off/p' $listing
	sed '1,2d' $listing | tac | tr '\t' ' ' | tr -s ' '
}

# An upgrade of arpfilterctl (1.1 to 1.0 and back) with the unit enabled but
# stopped: it stays stopped, and neither the module nor the file changes.
upgrades_of_a_stopped_unit() {
	fresh_start_limit
	systemctl stop $unit
	arpfilterctl add $(b 6)
	cp $file /tmp/stopped-file
	want=$(state)
	for v in 1.0 1.1; do
		check "dpkg -i arpfilterctl $v, the unit enabled and stopped" dpkg -i /root/debs/arpfilterctl_${v}_amd64.deb
		same "$v: the unit is still enabled and stopped" "enabled inactive" \
			"$(systemctl is-enabled $unit) $(systemctl is-active $unit)"
		same "$v: the module's bindings as they were, the one added at run time too" "$want" "$(state)"
		same "$v: the file as it was" "$(cat /tmp/stopped-file)" "$(cat $file)"
	done
	check "systemctl start after the upgrades" systemctl start $unit
}

# Before the removal: the filter on with two bindings from the file and one
# added at run time, and dnsmasq's snippet enabled as the README says.
before_the_removal() {
	fresh_start_limit
	printf 'filter on\n%s\n%s\n' "$(b 1)" "$(b 2)" >$file
	check "the file applied before the removal" systemctl restart $unit
	arpfilterctl add $(b 3)
	sed -i 's/^#dhcp-script=/dhcp-script=/' /etc/dnsmasq.d/arp-filter
}

# After apt-get remove arpfilterctl: the filter off (the journal and the
# removal say so), the module loaded with its bindings, the file with the
# stop's save and its switch line; the removal says what to do with dnsmasq's
# snippet, which a removal keeps.
a_removal_switches_the_filter_off() {
	same "the removal switched the filter off, the module's bindings kept" \
		"$(printf 'filter off\n%s\n%s\n%s' "$(b 1)" "$(b 2)" "$(b 3)")" "$(listed)"
	check "the stop saved the binding added at run time" grep -qx "$(b 3)" $file
	check "the journal says so" sh -c "journalctl -b -t arpfilterctl | grep -q \"arpfilterctl removed: arp_filter's filter switched off, all ARP passes; the module stays loaded (modprobe -r arp_filter unloads it)\""
	check "and so does the removal" grep -q "arp_filter's filter switched off" /tmp/removal
	same "the file keeps its switch line" "filter on" "$(grep '^filter' $file)"
	check "the removal says what to do with dnsmasq's snippet" grep -q \
		"/etc/dnsmasq.d/arp-filter still makes dnsmasq run /usr/sbin/arpfilterctl-dnsmasq, which is gone.*comment out its dhcp-script line (or purge arpfilterctl" /tmp/removal
}

# The bindings file a link to a file outside /etc: an upgrade leaves nothing
# beside it, a purge removes neither the link nor its target, and after a
# reinstall the unit starts. A purge removes the file the package made.
purge_and_upgrade_with_a_linked_bindings_file() {
	check "dpkg -P arpfilterctl, removed" dpkg -P arpfilterctl
	check "the purge removed the bindings file the package made, and its directory" not test -e /etc/arp_filter
	check "and dnsmasq's snippet" not test -e /etc/dnsmasq.d/arp-filter
	mkdir -p /srv/arp /etc/arp_filter
	printf '# kept on /srv\nfilter on\n%s\n' "$(b 7)" >/srv/arp/bindings
	cp /srv/arp/bindings /tmp/linked
	ln -s /srv/arp/bindings $file
	check "dpkg -i arpfilterctl 1.0, the file a link" dpkg -i /root/debs/arpfilterctl_1.0_amd64.deb
	check "dpkg -i arpfilterctl 1.1, an upgrade" dpkg -i /root/debs/arpfilterctl_1.1_amd64.deb
	same "nothing beside the link" bindings "$(ls -A /etc/arp_filter)"
	same "the link as it was" /srv/arp/bindings "$(readlink $file)"
	same "its target as it was" "$(cat /tmp/linked)" "$(cat /srv/arp/bindings)"
	fresh_start_limit
	check "systemctl enable --now through the link" systemctl enable --now $unit
	same "the start applied the linked file" "$(printf 'filter on\n%s' "$(b 7)")" "$(state)"
	check "dpkg -P arpfilterctl, installed" dpkg -P arpfilterctl
	same "the purge left the link alone" /srv/arp/bindings "$(readlink $file)"
	same "and nothing beside it" bindings "$(ls -A /etc/arp_filter)"
	same "and its target as it was" "$(cat /tmp/linked)" "$(cat /srv/arp/bindings)"
	check "dpkg -i arpfilterctl 1.1, reinstalled" dpkg -i /root/debs/arpfilterctl_1.1_amd64.deb
	fresh_start_limit
	check "systemctl enable --now after the reinstall" systemctl enable --now $unit
	same "the file applied" "$(printf 'filter on\n%s' "$(b 7)")" "$(state)"
}

# Many restarts in a row: systemd's start limit (5 in 10 s) would refuse the next.
fresh_start_limit() { systemctl reset-failed $unit 2>/dev/null; }

# The stop's save (ARP_FILTER_SAVE_ON_STOP=yes) keeps the administrator's
# comments, blank lines and order: only binding lines and the switch change.
save_keeps_comments() {
	fresh_start_limit
	printf '# the office\n\nfilter on\n# the gateway\n%s\n%s   # the printer\n\n# end\n' "$(b 1)" "$(b 2)" >$file
	check "a commented file: systemctl restart" systemctl restart $unit
	arpfilterctl del $(b 2)
	arpfilterctl add $(b 3)
	arpfilterctl off
	check "systemctl restart, a binding removed, one added, the filter off" systemctl restart $unit
	same "the stop's save kept the comments, the blank lines and the order" \
		"$(printf '# the office\n\nfilter off\n# the gateway\n%s\n\n# end\n%s' "$(b 1)" "$(b 3)")" "$(cat $file)"
	same "and the start applied it" "$(printf 'filter off\n%s\n%s' "$(b 1)" "$(b 3)")" "$(state)"
}

# The module unloaded under an active unit: a reload loads it as a start
# does; a stop that would save finds nothing to save and is no failure.
reload_and_stop_without_module() {
	fresh_start_limit
	want=$(state)
	cp $file /tmp/before
	rmmod arp_filter
	check "the module unloaded: systemctl reload" systemctl reload $unit
	same "the reload loaded it and applied the file" "$want" "$(state)"
	rmmod arp_filter
	check "the module unloaded: systemctl stop, saving on stop" systemctl stop $unit
	same "the unit is stopped, not failed" inactive "$(systemctl is-active $unit)"
	check "the journal says there was nothing to save" sh -c \
		"journalctl -b -u $unit | grep -q 'the arp_filter module is not loaded; nothing to save, $file left as it is'"
	same "the file is as it was" "$(cat /tmp/before)" "$(cat $file)"
	check "systemctl start" systemctl start $unit
	same "the start applied the file" "$want" "$(state)"
}

# ARP_FILTER_BINDINGS from a drop-in (systemctl edit's Environment=), which
# the defaults file, with it commented out, leaves alone: the start and the
# stop's save use that file; without the drop-in, the unit's default again.
bindings_from_a_drop_in() {
	fresh_start_limit
	mkdir -p /var/lib/arp-filter /etc/systemd/system/$unit.d
	printf 'filter on\n%s\n' "$(b 7)" >/var/lib/arp-filter/bindings
	printf '[Service]\nEnvironment=ARP_FILTER_BINDINGS=/var/lib/arp-filter/bindings\n' >/etc/systemd/system/$unit.d/bindings.conf
	systemctl daemon-reload
	check "a drop-in's ARP_FILTER_BINDINGS: systemctl restart" systemctl restart $unit
	same "the restart applied that file" "$(printf 'filter on\n%s' "$(b 7)")" "$(state)"
	arpfilterctl add $(b 8)
	check "systemctl stop" systemctl stop $unit
	check "the stop saved the binding added at run time to that file" grep -qx "$(b 8)" /var/lib/arp-filter/bindings
	rm -r /etc/systemd/system/$unit.d /var/lib/arp-filter
	systemctl daemon-reload
	same "without the drop-in, the unit's own default" \
		"ARP_FILTER_BINDINGS=/etc/arp_filter/bindings ARP_FILTER_SAVE_ON_STOP=no ARP_FILTER_STATE_DIR=/var/lib/arp_filter" \
		"$(systemctl show -p Environment --value $unit)"
	check "and the start applies $file" systemctl start $unit
}

# The snooper's leases, saved in another boot whose wall clock was at 1970
# (run writes the file), after a power cut: the start binds the one still
# running before apply switches the filter on. Then the snooper's unit on a
# bridge that is not there, as status and metrics show it.
saved_leases_and_the_snooper() {
	fresh_start_limit
	systemctl stop $unit
	rmmod arp_filter
	rm -f /run/arpfilterctl.leases
	mkdir -p /var/lib/arp_filter
	cp /root/snoop-br0.leases /var/lib/arp_filter/
	check "systemctl start, leases saved before a power cut" systemctl start $unit
	check "the journal says what it bound" sh -c "journalctl -b -u $unit | grep -q 'arpfilterctl snoop: restored 1 of the 2 leases saved in /var/lib/arp_filter/snoop-br0.leases (1 ended since)'"
	same "the lease still running bound before the file's bindings (the oldest)" "02:00:00:00:0d:01 10.0.0.201" \
		"$(listed | sed -n 2p)"
	check "status shows it as a lease" sh -c "arpfilterctl status | grep -q '^02:00:00:00:0d:01  10.0.0.201 *lease laptop, expires '"
	check "systemctl start arp-filter-snoop@br9" systemctl start arp-filter-snoop@br9
	end=$(($(date +%s) + 10))
	until arpfilterctl status | grep -q '^snooper on br9: running' || [ "$(date +%s)" -ge $end ]; do sleep 0.2; done
	pid=$(systemctl show -p MainPID --value arp-filter-snoop@br9)
	same "status shows the snooper and its missing bridge" \
		"snooper on br9: running (pid $pid); bridge br9 does not exist; no DHCP message yet" \
		"$(arpfilterctl status | grep '^snooper on br9')"
	check "metrics show it up" sh -c "arpfilterctl metrics | grep -qx 'arp_filter_snooper_up{bridge=\"br9\"} 1'"
	check "its journal warns of the bridge" sh -c "journalctl -b -u arp-filter-snoop@br9 | grep -q 'bridge br9 does not exist; waiting for it (is the name right?)'"
	check "systemctl stop arp-filter-snoop@br9" systemctl stop arp-filter-snoop@br9
	same "status shows it stopped" "snooper on br9: not running (pid $pid gone)" "$(arpfilterctl status | grep '^snooper on br9')"
	check "metrics show it down" sh -c "arpfilterctl metrics | grep -qx 'arp_filter_snooper_up{bridge=\"br9\"} 0'"
	# Each start binds what the snooper saved last: gone, it binds nothing.
	rm /run/arp_filter/snoop-br9.status /var/lib/arp_filter/snoop-br0.leases
	arpfilterctl del 02:00:00:00:0d:01 10.0.0.201
}

# Anything but a regular file is refused at once, by the service too.
a_fifo_is_refused() {
	fresh_start_limit
	cp $file /tmp/before
	rm $file
	mkfifo $file
	timeout 60 systemctl restart $unit 2>/dev/null
	same "a FIFO as the file: the restart fails at once" 1 $?
	check "the journal says what it is" sh -c "journalctl -b -u $unit | grep -q '$file: a FIFO, not a bindings file'"
	rm $file
	cp /tmp/before $file
	check "the file back: systemctl restart" systemctl restart $unit
}

# head -n 2 seeks back to the end of its lines: coreutils' head is silent on
# both files, and what shares its descriptor reads on from there.
head_reads_the_module_files() {
	for f in /proc/arp_security/arpfilter /proc/arp_security/arpfilter_stats; do
		same "head -n 2 $f, nothing on standard error" "$(sed -n 1,2p $f)" "$(head -n 2 $f 2>&1)"
		same "{ head -n 1; cat; } <$f reads it whole" "$(cat $f)" "$( { head -n 1; cat; } <$f 2>&1)"
	done
}

echo "booted: $(uname -r), systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
check "a minimal install (--no-install-recommends) of both packages; DKMS builds the module" \
	apt-get install -y -q --no-install-recommends /root/debs/arp-filter-dkms_1.0_all.deb /root/debs/arpfilterctl_1.0_amd64.deb
same "DKMS installed it for the running kernel" "arp_filter/1.0, $AF_KREL, x86_64: installed" "$(dkms status arp_filter 2>/dev/null)"
same "modinfo finds it" arp_filter "$(modinfo -F name arp_filter 2>&1)"
same "the install neither enabled nor started the service" "disabled inactive" \
	"$(systemctl is-enabled $unit) $(systemctl is-active $unit)"

echo ARP_FILTER_SAVE_ON_STOP=yes >>/etc/default/arp-filter
printf 'filter on\n%s\n' "$(b 1)" >$file
check "systemctl enable --now" systemctl enable --now $unit
same "the start applied the file" "$(printf 'filter on\n%s' "$(b 1)")" "$(state)"

printf '# edited\nfilter on\n%s\n%s\n' "$(b 1)" "$(b 2)" >$file
cp $file /tmp/edited
check "systemctl restart, the file edited" systemctl restart $unit
same "the restart applied the edit" "$(printf 'filter on\n%s\n%s' "$(b 1)" "$(b 2)")" "$(state)"
same "and kept the file as edited" "$(cat /tmp/edited)" "$(cat $file)"
check "the journal says the stop left the edited file" sh -c \
	"journalctl -b -u $unit | grep -q '$file changed since it was last applied or saved; not saved over'"

echo "$(b 3)" >>$file
check "systemctl reload, the file edited" systemctl reload $unit
same "the reload applied the edit" "$(printf 'filter on\n%s\n%s\n%s' "$(b 1)" "$(b 2)" "$(b 3)")" "$(state)"

arpfilterctl add $(b 4)
check "systemctl restart, a binding added at run time" systemctl restart $unit
same "the stop saved it and the start applied the file" \
	"$(printf 'filter on\n%s\n%s\n%s\n%s' "$(b 1)" "$(b 2)" "$(b 3)" "$(b 4)")" "$(state)"
check "it is in the file" grep -qx "$(b 4)" $file

# The journal names what a stop saved and what a start removed; the module's
# version is the packages'; arp-filter-leases.timer unbinds a lease within a
# minute of its end.
check "the journal names what the stop saved" sh -c \
	"journalctl -b -u $unit | grep -q '$file: saved 4 bindings ($(b 1), $(b 2), $(b 3) and 1 more), filter on'"
sed -i "/^$(b 4)\$/d" $file
check "systemctl restart, a binding taken out of the file" systemctl restart $unit
check "the journal names what the start removed" sh -c \
	"journalctl -b -u $unit | grep -q '$file: 0 added, 1 removed ($(b 4)), filter on'"
echo "$(b 4)" >>$file
check "systemctl restart, the binding back in the file" systemctl restart $unit
same "modinfo shows the packages' version" 1.0 "$(modinfo -F version arp_filter 2>&1)"
same "the leases' timer is enabled and active" "enabled active" \
	"$(systemctl is-enabled arp-filter-leases.timer) $(systemctl is-active arp-filter-leases.timer)"
DNSMASQ_LEASE_EXPIRES=$(($(date +%s) + 2)) arpfilterctl lease add 02:00:00:00:0e:01 10.0.0.99 brief
check "a lease binding is bound" grep -q '^02:00:00:00:0e:01' $listing
end=$(($(date +%s) + 75))
while grep -q '^02:00:00:00:0e:01' $listing && [ "$(date +%s)" -lt $end ]; do sleep 2; done
check "the timer unbinds it within a minute of its end" not grep -q '^02:00:00:00:0e:01' $listing
check "its journal says so" sh -c "journalctl -b -u arp-filter-leases.service | grep -q 'the lease of 02:00:00:00:0e:01 10.0.0.99 (brief) ended [0-9]* s ago; its binding removed'"
check "bash completion is installed" test -f /usr/share/bash-completion/completions/arpfilterctl
# Five starts since the last reset: the next must not hit the start limit.
fresh_start_limit

# A broken file at boot: a fresh load, and the apply refuses the file.
cp $file /tmp/good
printf 'filter on\n%s\n02:00:00:00:00:0x 10.0.0.9\n' "$(b 1)" >$file
systemctl stop $unit
rmmod arp_filter
check "a broken file: the start fails" sh -c "! systemctl start $unit"
same "the unit is failed" failed "$(systemctl is-active $unit)"
same "the module is loaded, the filter off, no binding" "filter off" "$(state)"
check "the journal names the file's line" sh -c "journalctl -b -u $unit | grep -q '$file:3: .02:00:00:00:00:0x. is not a MAC address'"
cp /tmp/good $file
check "mended, systemctl restart" systemctl restart $unit
same "the file is applied" "$(printf 'filter on\n%s\n%s\n%s\n%s' "$(b 1)" "$(b 2)" "$(b 3)" "$(b 4)")" "$(state)"

save_keeps_comments
reload_and_stop_without_module
a_fifo_is_refused
head_reads_the_module_files
bindings_from_a_drop_in
saved_leases_and_the_snooper

cp $file /tmp/before-upgrade
# A stop now would save this binding into the file.
arpfilterctl add $(b 5)
check "dpkg -i arpfilterctl 1.1 (an upgrade)" dpkg -i /root/debs/arpfilterctl_1.1_amd64.deb
same "1.1 is installed" 1.1 "$(dpkg-query -W -f '${Version}' arpfilterctl)"
same "the service is active after the upgrade" active "$(systemctl is-active $unit)"
same "systemd has the unit as installed" no "$(systemctl show -p NeedDaemonReload --value $unit)"
same "the upgrade saved nothing over the file" "$(cat /tmp/before-upgrade)" "$(cat $file)"
check "the module kept its bindings" sh -c "arpfilterctl status | grep -q '^02:00:00:00:00:05  10.0.0.5 *static$'"

upgrades_of_a_stopped_unit
before_the_removal
check "apt-get remove arpfilterctl" sh -c "apt-get remove -y -q arpfilterctl >/tmp/removal 2>&1"
same "the removal stopped the service" inactive "$(systemctl is-active $unit)"
same "and its unit is gone" not-found "$(systemctl show -p LoadState --value $unit)"
a_removal_switches_the_filter_off
purge_and_upgrade_with_a_linked_bindings_file
echo "systemd packages: $passed passed, $failed failed"
