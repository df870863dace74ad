#!/bin/sh
# Runs in the test VM: the exempt_ports parameter's file and arpfilterctl
# status, for the default, a device's list and an empty one.
passed=0 failed=0
ok() { echo "ok: $1"; passed=$((passed + 1)); }
bad() { echo "FAIL: $1"; failed=$((failed + 1)); }
same() {
	if [ "$2" = "$3" ]; then ok "$1"; else bad "$1"; printf '%s\n' '--- want' "$2" '--- got' "$3"; fi
}
param=/sys/module/arp_filter/parameters/exempt_ports
rmmod arp_filter 2>/dev/null
# ARGS, the file's text, status's last line, status --json's list
while IFS='|' read -r args shown text json; do
	# shellcheck disable=SC2086
	insmod /lib/modules/arp_filter.ko $args
	same "insmod $args" 0 "$?"
	same "$param of '$args'" "$shown" "$(cat $param)"
	same "its mode" "-r--r--r--" "$(ls -l $param | cut -c1-10)"
	same "status shows the prefixes" "$text" "$(arpfilterctl status | grep '^exempt ports:')"
	same "status --json lists them" "$json" "$(arpfilterctl status --json | sed 's/.*"exempt_ports": //; s/, "filter_local".*/}/')"
	rmmod arp_filter
done <<'CASES'
|wl,eth5,eth6|exempt ports: wl* eth5* eth6*|["wl", "eth5", "eth6"]}
exempt_ports=lan4,up|lan4,up|exempt ports: lan4* up*|["lan4", "up"]}
exempt_ports=||exempt ports: none|[]}
CASES
# insmod's own exit status for it differs between busybox's and kmod's.
if insmod /lib/modules/arp_filter.ko exempt_ports=wl,,eth5 2>/dev/null; then
	bad "a refused value: the load fails"
else
	ok "a refused value: the load fails"
fi
same "and leaves no module" "" "$(grep '^arp_filter ' /proc/modules)"
echo "exempt-sysfs: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
