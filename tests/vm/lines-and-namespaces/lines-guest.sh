#!/bin/sh
# Runs in the test VM (lines-and-namespaces/run): one writer fills the table
# and flushes it again and again while another writes lines the module
# refuses, and no usage line lands inside a flush's 51; then four writers add
# in loops while the module unloads, five times, and no command's line comes
# after the unload's stop line, nor a success that logged nothing.
ctl=/proc/arp_security/arpfilter
passed=0 failed=0
same() { # same WHAT WANT GOT
	if [ "$2" = "$3" ]; then echo "ok: $1"; passed=$((passed + 1)); else
		echo "FAIL: $1"; failed=$((failed + 1)); printf '%s\n' '--- want' "$2" '--- got' "$3"; fi
}
# The kernel log since the last call, its times taken off.
log_since() { dmesg -c -s 4194304 | tr -d '\r' | sed 's/^\[[^]]*\] //'; }
rmmod arp_filter 2>/dev/null
insmod /lib/modules/arp_filter.ko
log_since >/dev/null

rm -f /tmp/stop /tmp/lines.log
(
	while [ ! -e /tmp/stop ]; do
		echo "not a command" 2>/dev/null >$ctl
		echo "01234567890123456789012345678901234567890123456789" 2>/dev/null >$ctl
	done
) &
refuser=$!
round=0
while [ $round -lt 10 ]; do
	i=0
	while [ $i -lt 50 ]; do
		echo "02:00:00:00:01:$(printf %02x $i) 10.1.0.$i 1" >$ctl
		i=$((i + 1))
	done
	echo "ff:ff:ff:ff:ff:ff 255.255.255.255 2" >$ctl
	log_since >>/tmp/lines.log
	round=$((round + 1))
done
touch /tmp/stop
wait $refuser
log_since >>/tmp/lines.log
# Flushes, commands split by a foreign line, usage lines: a flush's parse
# line, its own and its 50 removals; an add's parse line and its add line.
counts=$(awk '
	want > 0 { if ($0 ~ /^maclimit remove node: /) { want--; next } broken++; want = 0 }
	pend != "" { if (index($0, pend) != 1) broken++; if (pend ~ /remove all/) { flushes++; want = 50 } pend = ""; next }
	/^parse the content:ff:ff:ff:ff:ff:ff, ip = 0xffffffff, type = 2$/ { pend = "arp filter:remove all nodes"; next }
	/^parse the content:02:00:00:00:01:/ { pend = "affilter add node: " substr($0, 19, 17) }
	/^please write like/ { usage++ }
	END { print flushes + 0, broken + 0, usage + 0 }' /tmp/lines.log)
same "ten flushes of 50, no command split by another writer's line" "10 0" "${counts% *}"
echo "usage lines meanwhile: ${counts##* }"
same "the refused lines were logged meanwhile" yes "$([ "${counts##* }" -gt 0 ] && echo yes)"
rmmod arp_filter

run=1
while [ $run -le 5 ]; do
	insmod /lib/modules/arp_filter.ko
	log_since >/dev/null
	for w in 1 2 3 4; do
		(
			n=0 i=0
			while [ -e $ctl ]; do
				echo "02:00:00:00:0$w:$(printf %02x $i) 10.$w.0.$i 1" 2>/dev/null >$ctl && n=$((n + 1))
				i=$(((i + 1) % 12))
			done
			echo $n >/tmp/ok$w
		) &
	done
	sleep 0.5
	rmmod arp_filter
	wait
	log_since >/tmp/unload.log
	after=$(awk 'stop && /^(parse the content|affilter add node|please write like|arp filter)/ { n++ }
		/^arp_filter: stoped\.$/ { stop = 1 } END { print stop + 0, n + 0 }' /tmp/unload.log)
	same "unload $run: no command's line after its stop line" "1 0" "$after"
	# The stop line, the banner, then only removals.
	tail=$(awk 'stop { print } /^arp_filter: stoped\.$/ { stop = 1 }' /tmp/unload.log | sed -n '5,$p' | grep -v -c '^maclimit remove node: ')
	same "unload $run: after the banner only its removal lines" 0 "$tail"
	for w in 1 2 3 4; do
		logged=$(grep -c "^parse the content:02:00:00:00:0$w:" /tmp/unload.log)
		same "unload $run: writer $w's successes are the commands it logged" "$(cat /tmp/ok$w)" "$logged"
	done
	run=$((run + 1))
done
echo "lines: $passed passed, $failed failed"
