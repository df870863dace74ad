#!/bin/sh
# Runs in the test VM after guest-hosts.sh (exempt-ports/run): the table's
# capacity chosen at load. With max_bindings=4096: 4,096 bindings through the
# control file, listed newest first, the 4,097th replacing the oldest without
# a line, arpfilterctl's status and metrics showing the size, and through a
# real bridge the first and the last bound host's ARP
# passing and an unbound one's dropped (judged by the module's counters and
# drop records). With 16,384: the full listing read whole by cat (busybox's
# on 4.1), in small reads, with a binding added between two reads of one open
# file, and by arpfilterctl status. Then
# each refused value: its line, no module, no file.
ctl=/proc/arp_security/arpfilter
stats=/proc/arp_security/arpfilter_stats
param=/sys/module/arp_filter/parameters/max_bindings
tab=$(printf '\t')
same() { # same WHAT WANT GOT
	if [ "$2" = "$3" ]; then echo "ok: $1"; passed=$((passed + 1)); else
		echo "FAIL: $1"; failed=$((failed + 1)); printf '%s\n' '--- want' "$2" '--- got' "$3" | head -n 20; fi
}
# fill FIRST LAST: bindings FIRST..LAST, MAC 02:00:00:00:HH:LL and address
# 10.1.HH.LL, one write each, oldest first.
fill() {
	n=$1
	while [ "$n" -le "$2" ]; do
		printf '02:00:00:00:%02x:%02x 10.1.%d.%d 1\n' $((n / 256)) $((n % 256)) $((n / 256)) $((n % 256)) >$ctl || return 1
		n=$((n + 1))
	done
}
# lines FIRST LAST: their listing lines, newest (LAST) first.
lines() {
	awk -v first="$1" -v last="$2" 'BEGIN { for (n = last; n >= first; n--)
		printf "02:00:00:00:%02x:%02x\t 10.1.%d.%d\n", int(n / 256), n % 256, int(n / 256), n % 256 }'
}
counter() { sed -n "s/^$1 //p" $stats; }
# arp_from N WANT: host N's ARP sent until the counter WANT (arp_bound or
# arp_unbound) has grown.
arp_from() {
	before=$(counter "$2") tries=0
	while [ "$(counter "$2")" = "$before" ] && [ $tries -lt 40 ]; do
		nsenter -t "$(eval echo \$h$1)" -n arping -c 1 -w 1 -I host$1 10.9.0.9 >/dev/null 2>&1
		tries=$((tries + 1))
	done
	[ "$(counter "$2")" != "$before" ]
}
ipv6_off all
ipv6_off default
rmmod arp_filter 2>/dev/null

# A bridge of the initial namespace with hosts 1 to 3 behind its ports.
sw=$$
ip link add br9 type bridge
ip link set br9 up
for h in 1 2 3; do
	newns p
	eval "h$h=$p"
	host "$sw" br9 $h "$p"
done
m1=$(mac_of "$h1" host1) m2=$(mac_of "$h2" host2) m3=$(mac_of "$h3" host3)

insmod /lib/modules/arp_filter.ko max_bindings=4096
same "insmod max_bindings=4096" 0 "$?"
same "$param shows it" 4096 "$(cat $param)"
same "its mode" "-r--r--r--" "$(ls -l $param | cut -c1-10)"
echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl
echo "$m1 10.9.0.1 1" >$ctl
fill 2 4095
check "4,094 more bindings, one write each" [ $? -eq 0 ]
echo "$m2 10.9.0.2 1" >$ctl
want=$(printf 'arp filter enable = 1\nMAC\t\t\t\tip\n%s\t 10.9.0.2\n' "$m2"; lines 2 4095; printf '%s\t 10.9.0.1\n' "$m1")
same "the listing: 4,096 newest first" "$want" "$(cat $ctl)"
same "arpfilterctl status: the module's size" "bindings: 4096 of 4096, newest first" "$(arpfilterctl status | sed -n 2p)"
check "and in JSON" sh -c 'arpfilterctl status --json | grep -q "\"limit\": 4096,"'
same "metrics' limit" "arp_filter_bindings_limit 4096" "$(arpfilterctl metrics | grep '^arp_filter_bindings_limit ')"
check "the first bound host's ARP passes" arp_from 1 arp_bound
check "the last bound host's ARP passes" arp_from 2 arp_bound
check "an unbound host's ARP is dropped" arp_from 3 arp_unbound
check "and recorded as a drop on its port" grep -q "^port3$tab.*$tab$m3${tab}10.9.0.3$tab" $stats
dmesg -c >/dev/null
echo "$m3 10.9.0.3 1" >$ctl
same "the 4,097th replaces the oldest without a line" "parse the content add node" \
	"$(dmesg | grep -o 'parse the content\|add node\|remove node' | tr '\n' ' ' | sed 's/ $//')"
want=$(printf 'arp filter enable = 1\nMAC\t\t\t\tip\n%s\t 10.9.0.3\n%s\t 10.9.0.2\n' "$m3" "$m2"; lines 2 4095)
same "the listing: the newest on top, the oldest gone" "$want" "$(cat $ctl)"
check "the replaced host's ARP is dropped now" arp_from 1 arp_unbound
check "the newest one's passes" arp_from 3 arp_bound
rmmod arp_filter

insmod /lib/modules/arp_filter.ko max_bindings=16384
same "insmod max_bindings=16384" 0 "$?"
echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl
fill 0 16383
check "16,384 bindings, one write each" [ $? -eq 0 ]
{ printf 'arp filter enable = 1\nMAC\t\t\t\tip\n'; lines 0 16383; } >/tmp/full
sum=$(md5sum </tmp/full)
same "cat reads the full listing whole" "$sum" "$(cat $ctl | md5sum)"
same "so do reads of 1,000 bytes" "$sum" "$(dd if=$ctl bs=1000 2>/dev/null | md5sum)"
same "and of 7" "$sum" "$(dd if=$ctl bs=7 2>/dev/null | md5sum)"
# One open file: a read of 4,096 bytes, a binding added, then the rest.
same "a binding added between two reads: no line twice, none cut" "$sum" \
	"$({ dd bs=4096 count=1 2>/dev/null; printf '02:00:00:00:40:00 10.1.64.0 1\n' >$ctl; cat; } <$ctl | md5sum)"
want=$(printf 'arp filter enable = 1\nMAC\t\t\t\tip\n02:00:00:00:40:00\t 10.1.64.0\n'; lines 1 16383)
same "the next reader sees it on top, the oldest gone" "$(printf '%s\n' "$want" | md5sum)" "$(cat $ctl | md5sum)"
same "16,384 lines" 16386 "$(cat $ctl | wc -l | tr -d ' ')"
same "arpfilterctl status reads it whole" "bindings: 16384 of 16384, newest first 16384" \
	"$(arpfilterctl status | sed -n 2p) $(arpfilterctl status | grep -c '^02:00:00:00:')"
rmmod arp_filter

# Refused values: their line, no module, no file.
for value in 0 16385 abc; do
	dmesg -c >/dev/null
	if insmod /lib/modules/arp_filter.ko max_bindings=$value 2>/dev/null; then
		bad=1
	else
		bad=0
	fi
	same "max_bindings=$value: the load fails" 0 "$bad"
	case $value in
	abc) line="arp_filter: \`abc' invalid for parameter \`max_bindings'" ;;
	*) line="arp_filter: max_bindings: $value is not between 1 and 16384" ;;
	esac
	# Busybox's insmod tries the other system call when the first fails: the
	# line comes once a try (max-bindings.scn makes one call and sees it once).
	same "max_bindings=$value: its line" "$line" "$(dmesg | grep 'arp_filter' | sed 's/^\[[ 0-9.]*\] //' | sort -u)"
	same "max_bindings=$value: no module" "" "$(grep '^arp_filter ' /proc/modules)"
	check "max_bindings=$value: no file" [ ! -e /proc/arp_security ]
done
kill "$h1" "$h2" "$h3"
ip link del br9
echo "capacity: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
