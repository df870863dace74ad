# Put in front of snoop-guest.sh (after guest-hosts.sh) by run: the snooper's
# leases through a full table, clock steps of a day either way, a power cut
# and a misconfiguration, as snoop_leases_case, which snoop-guest.sh runs with
# its server up and its snooper stopped.
state=/data/arp_filter
saved=$state/snoop-br0.leases

# snoop_grant N SECONDS: fake client N (1 to 99) asks from port5, and the
# server grants it a lease (the snooper believes only an ACK that answers a
# request it saw); grants FROM TO SECONDS: each of them.
snoop_mac() { printf '02:00:00:00:52:%02x' "$1"; }
snoop_grant() {
	nsenter -t "$forger" -n dhcp-send host5 ask "$(snoop_mac "$1")"
	nsenter -t "$server" -n dhcp-send host1 ack "$(snoop_mac "$1")" "10.9.2.$1" "$2"
}
grants() {
	g=$1
	while [ "$g" -le "$2" ]; do snoop_grant "$g" "$3"; g=$((g + 1)); done
}
listed_count() { [ "$(macs $ctl)" -eq "$1" ]; }
renewed_count() { [ "$(grep -c ' renewed\( on [^ ]*\)\{0,1\}$' $leases)" -eq "$1" ]; }
# saved_long N: N saved leases with more than 10 minutes left.
saved_long() { [ "$(awk '$1 == "lease" && ($4 == "never" || $4 > 600)' $saved 2>/dev/null | wc -l)" = "$1" ]; }
in_status() { arpfilterctl status | grep -q -x -F "$1"; }
status_has() { arpfilterctl status | grep -q -F "$1"; }
in_metrics() { arpfilterctl metrics | grep -q -x -F "$1"; }
step_clock() { date -s "@$(($(date +%s) + $1))" >/dev/null; }

snoop_leases_case() {
	case_started=$(centis)
	arpfilterctl flush >/dev/null
	rm -rf $leases $state /run/arp_filter
	mkdir -p /data
	arpfilterctl snoop --state-dir $state --write-delay 1 br0 2>>$log &
	snoop=$!
	check "the restarted snooper watches the uplink" wait_until 10 in_status \
		"  trusted ports: wl*, eth5*, eth6* (the ports the module exempts)"

	# 50 clients fill the table, and each renews 40 s into its lease of 60 s:
	# past half of it (a renewal counts only from then) and before its end,
	# each by its own grant's time, at whatever pace a loaded machine gives
	# the grants; 10 more are refused, as every lease binding has renewed.
	g=1
	while [ "$g" -le 50 ]; do
		snoop_grant "$g" 60
		eval "granted_$g=\$(centis)"
		g=$((g + 1))
	done
	check "50 clients bound" wait_until 10 listed_count 50
	g=1
	while [ "$g" -le 50 ]; do
		eval "left=\$((granted_$g + 4000 - \$(centis)))"
		[ "$left" -le 0 ] || sleep "$((left / 100)).$(printf '%02d' $((left % 100)))"
		snoop_grant "$g" 60
		g=$((g + 1))
	done
	check "each renewed past half its lease" wait_until 10 renewed_count 50
	grants 51 60 40
	check "status counts 10 clients refused" wait_until 10 status_has \
		"  since its start: 50 clients bound, 10 refused (the table full), 0 pushed out to make room, "
	check "metrics count them" in_metrics 'arp_filter_lease_refusals_total{bridge="br0"} 10'
	check "and the snooper up" in_metrics 'arp_filter_snooper_up{bridge="br0"} 1'
	check "status --json too" sh -c "arpfilterctl status --json | grep -q '\"refusals\": 10'"
	check "none of them logged as bound" not grep -q -E '^arpfilterctl snoop: bound 02:00:00:00:52:3[3-9a-c] ' $log
	check "each refusal is a line that says what to do" [ "$(grep -c 'is cut off: the table is full.*raise max_bindings, or make the hosts that must never wait static' $log)" -eq 10 ]
	check "the table holds the 50 bound first" listed_count 50
	check "the refused not" not bound "$(snoop_mac 51)"

	# The wall clock a day on, then a day back: no binding changes, whoever
	# judges the ends (the snooper each second, expire-leases, status).
	cp $ctl /tmp/before-steps
	step_clock 86400
	sleep 2
	arpfilterctl expire-leases
	arpfilterctl status >/dev/null
	check "a step of +1 day changes no binding" cmp -s $ctl /tmp/before-steps
	step_clock -172800
	sleep 2
	arpfilterctl expire-leases
	arpfilterctl status >/dev/null
	check "a step of -1 day changes no binding" cmp -s $ctl /tmp/before-steps
	nsenter -t "$forger" -n dhcp-send host5 ask "$(snoop_mac 50)"
	nsenter -t "$server" -n dhcp-send host1 nak "$(snoop_mac 50)"
	check "a NAK makes room" wait_until 3 not bound "$(snoop_mac 50)"
	snoop_grant 90 4
	check "a lease of 4 s binds, the clock a day back" wait_until 3 bound "$(snoop_mac 90)"
	check "and still ends in time" wait_until 7 not bound "$(snoop_mac 90)"
	step_clock 86400

	# A real client takes the room; the others' leases made an hour long.
	newns gamma
	host 1 br0 8 "$gamma"
	nsenter -t "$gamma" -n ip addr flush dev host8
	check "the snooper watches gamma's port" wait_until 5 logged "watching port port8"
	nsenter -t "$gamma" -n udhcpc -f -i host8 -t 10 -T 1 -s /tmp/udhcpc.sh >/dev/null 2>&1 &
	gamma_dhcp=$!
	check "gamma got a lease" wait_until 60 test -s /tmp/bound.host8
	mac_gamma=$(mac_of "$gamma" host8)
	check "gamma is bound" wait_until 5 bound "$mac_gamma"
	grants 1 49 3600

	# A power cut: the snooper killed without its stop, the module's bindings
	# and /run gone, another boot id, the clock of a board without one (1970).
	check "the leases are saved within the write delay" wait_until 5 saved_long 50
	kill -9 "$snoop"
	wait "$snoop" 2>/dev/null
	rmmod arp_filter
	rm -rf $leases /run/arp_filter
	echo 0b0f1e2d-3c4b-4a59-8677-8695a4b3c2d1 >/tmp/boot_id
	mount --bind /tmp/boot_id /proc/sys/kernel/random/boot_id
	check "another boot's id" [ "$(cat /proc/sys/kernel/random/boot_id)" = 0b0f1e2d-3c4b-4a59-8677-8695a4b3c2d1 ]
	real=$(date +%s)
	date -s @30 >/dev/null
	insmod /lib/modules/arp_filter.ko
	arpfilterctl snoop --restore-only --state-dir $state br0 2>>$log
	check "at boot every saved lease still running is bound" listed_count 50
	check "before the filter is on" [ "$(head -n 1 $ctl)" = "arp filter enable = 0" ]
	check "logged" logged "restored 50 of the 50 leases saved in $saved (0 ended since)"
	check "gamma among them" bound "$mac_gamma"
	printf 'filter on\n' | arpfilterctl apply - >/dev/null
	unbound=$(counter arp_unbound)
	check "gamma's ARP reaches the server with the filter on" pings "$gamma" 3
	check "none of its ARP was dropped" [ "$(counter arp_unbound)" -eq "$unbound" ]
	date -s "@$((real + 1))" >/dev/null
	umount /proc/sys/kernel/random/boot_id
	head -c 200 $saved >/tmp/torn
	cp /tmp/torn $saved
	arpfilterctl snoop --restore-only --state-dir $state br0 2>>$log
	check "a torn file is refused in one line" logged "ignored the saved leases in $saved: cut short (no end line)"
	kill "$gamma_dhcp"

	# Misconfigured: a bridge that is not there, a trusted port that is none
	# of its (the defaults file's example), a list where one name goes.
	arpfilterctl snoop --trusted eth0 --state-dir /tmp/br9 br9 2>>$log &
	bad=$!
	check "status shows the missing bridge" wait_until 5 in_status \
		"snooper on br9: running (pid $bad); bridge br9 does not exist; no DHCP message yet"
	check "and the trusted port that is no port of it" in_status \
		"  trusted ports: eth0 (named with --trusted); no port of the bridge: eth0"
	check "the missing bridge is a warning line" logged "bridge br9 does not exist; waiting for it (is the name right?)"
	kill "$bad"
	wait "$bad" 2>/dev/null
	check "status shows a snooper that stopped" in_status "snooper on br9: not running (pid $bad gone)"
	check "metrics too" in_metrics 'arp_filter_snooper_up{bridge="br9"} 0'
	arpfilterctl snoop --trusted up0,lan9 br0 2>/tmp/comma.err
	check "a comma list is refused: exit 2" [ $? -eq 2 ]
	check "in one line" [ "$(cat /tmp/comma.err)" = "arpfilterctl snoop: trusted port 'up0,lan9' is no interface name; name each port with its own --trusted (in ARP_FILTER_SNOOP_TRUSTED, separated by spaces)" ]
	rm -f /run/arp_filter/snoop-br9.status
	kill "$gamma"
	start_snoop
	echo "the leases' case took $((($(centis) - case_started) / 100)) s"
}
