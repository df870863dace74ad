#!/bin/sh
# Runs in the test VM after guest-hosts.sh (lines-and-namespaces/run): a
# container's namespace drops a spoofed ARP and reads its row; it ends, and
# its row is left to the initial namespace alone, with netns 0; namespaces are
# made until one has the ended one's inode number, and that one reads no
# drops. Then again, the number sought by nobody in a user namespace of its
# own (unshare -rn), where the kernel lets nobody make one.
ctl=/proc/arp_security/arpfilter
stats=/proc/arp_security/arpfilter_stats
same() { # same WHAT WANT GOT
	if [ "$2" = "$3" ]; then echo "ok: $1"; passed=$((passed + 1)); else
		echo "FAIL: $1"; failed=$((failed + 1)); printf '%s\n' '--- want' "$2" '--- got' "$3"; fi
}
inum() { readlink "/proc/$1/ns/net" | sed 's/^net:\[\([0-9]*\)\]$/\1/'; }
tab=$(printf '\t')
empty="last drops (newest first):
port${tab}netns${tab}mac${tab}ip${tab}count${tab}age_ms"
ipv6_off all
ipv6_off default
rmmod arp_filter 2>/dev/null
insmod /lib/modules/arp_filter.ko
echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl

# container N: namespace sw with bridge br9 and hosts 1 and 2 behind its
# ports; host 1's ARP (unbound: the table is empty) is sent until the
# container reads its drop. Sets c, the container's number, and mac, host 1's.
container() {
	newns sw
	nsenter -t "$sw" -n ip link add br9 type bridge
	nsenter -t "$sw" -n ip link set br9 up
	newns h1
	newns h2
	host "$sw" br9 1 "$h1"
	host "$sw" br9 2 "$h2"
	c=$(inum "$sw")
	mac=$(mac_of "$h1" host1)
	tries=0
	while ! nsenter -t "$sw" -n cat $stats | grep -q "^port1$tab$c$tab$mac${tab}10.9.0.1$tab" && [ $tries -lt 40 ]; do
		nsenter -t "$h1" -n arping -c 1 -w 1 -I host1 10.9.0.2 >/dev/null 2>&1
		tries=$((tries + 1))
	done
	same "container $1 reads its own drop" "port1$tab$c$tab$mac${tab}10.9.0.1" \
		"$(nsenter -t "$sw" -n cat $stats | sed -n 3p | cut -f 1-4)"
	same "container $1's file is its drops alone" "$empty" "$(nsenter -t "$sw" -n cat $stats | sed -n 1,2p)"
}
# ended N: the container's namespaces end; the initial namespace reads its
# rows with netns 0 once they are gone (after which the kernel frees the
# number).
ended() {
	kill "$sw" "$h1" "$h2"
	wait "$sw" "$h1" "$h2" 2>/dev/null
	tries=0
	while cut -f 1-4 $stats | grep -q "^port1$tab$c$tab" && [ $tries -lt 300 ]; do
		sleep 0.1
		tries=$((tries + 1))
	done
	same "container $1's row is the initial namespace's, with netns 0" 0 \
		"$(cut -f 1-4 $stats | grep -c "^port1$tab$c$tab")"
	check "the initial namespace still reads the row, as of no namespace" \
		grep -q "^port1${tab}0$tab$mac${tab}10.9.0.1$tab" $stats
}

# seek root|nobody: af-netns-reader set up before the container ends (its
# user namespace must not take the number), then given the number.
seek_start() {
	rm -f /tmp/want /tmp/got
	mkfifo /tmp/want
	af-netns-reader "$1" </tmp/want >/tmp/got &
	seeker=$!
	exec 4>/tmp/want
	tries=0
	while [ -z "$(head -n 1 /tmp/got 2>/dev/null)" ] && [ $tries -lt 100 ]; do
		sleep 0.1
		tries=$((tries + 1))
	done
}
# The number is freed a moment after the rows changed, after the
# namespace's proc entries' numbers: once it is, it is the lowest free one.
# (Sought while it is being freed, one of those entries of the namespace
# being made might take it.)
seek_end() {
	sleep 2
	[ "$(head -n 1 /tmp/got)" != ready ] || echo "$c" >&4
	exec 4>&-
	wait $seeker
	rc=$?
	got=$(sed 1d /tmp/got)
}

container 1
seek_start root
ended 1
seek_end
same "the namespace made with the number again reads no drops" "inum $c
$empty" "$got"

container 2
seek_start nobody
ended 2
seek_end
if [ $rc -eq 3 ]; then
	echo "skipped: $(head -n 1 /tmp/got)"
else
	same "nobody's namespace with the number reads no drops" "inum $c
$empty" "$got"
fi
rmmod arp_filter
echo "netns: $passed passed, $failed failed"
