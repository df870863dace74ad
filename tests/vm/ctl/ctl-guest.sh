#!/bin/sh
# Runs in the test VM: arpfilterctl on the real module. Each command's effect
# on the listing, head -n 2 of the module's files, the full-table refusal, the
# not-loaded message, and apply converging from several states while a bound
# host's ARP goes through the bridge the whole time (arp-watch), not one frame
# of it dropped.
passed=0 failed=0
ok() { echo "ok: $1"; passed=$((passed + 1)); }
bad() { echo "FAIL: $1"; failed=$((failed + 1)); }
# same WHAT WANT GOT
same() {
	if [ "$2" = "$3" ]; then ok "$1"; else bad "$1"; printf '%s\n' '--- want' "$2" '--- got' "$3"; fi
}
# run WHAT RC COMMAND...: the exit status must be RC; output in $out, $err.
run() {
	what=$1 want=$2
	shift 2
	"$@" >/tmp/o 2>/tmp/e
	rc=$?
	out=$(cat /tmp/o) err=$(cat /tmp/e)
	if [ "$rc" = "$want" ]; then ok "$what"; else bad "$what (exit $rc, not $want)"; cat /tmp/o /tmp/e; fi
}
ctl=/proc/arp_security/arpfilter
tab=$(printf '\t')
# What status shows of the stats file while no frame has been judged.
no_counters='counters:
  arp_exempt      0
  arp_filter_off  0
  arp_bound       0
  arp_unbound     0
  arp_truncated   0
last drops: 0'
# The guest has no systemd: the advice names the init script.
not_loaded="arpfilterctl: the arp_filter module is not loaded ($ctl does not exist); load it with 'modprobe arp_filter', or with '/etc/init.d/arp-filter restart', which also applies its bindings file"
reload() { rmmod arp_filter 2>/dev/null; insmod /lib/modules/arp_filter.ko; }
# bindings FILE: its binding lines, sorted; the same for a saved listing.
bindings() { grep -v -e '^#' -e '^filter' -e '^$' "$1" | sort; }
pair() { printf '02:00:00:00:%02x:%02x 10.%d.0.%d\n' "$1" "$2" "$1" "$2"; }

run "status without the module" 1 arpfilterctl status
same "it says the module is not loaded" "$not_loaded" "$err"

insmod /lib/modules/arp_filter.ko
run "status of a fresh load" 0 arpfilterctl status
same "shows the switch off, no binding and no counts" "$(printf 'filter: off\nbindings: 0 of 50\n%s\nexempt ports: wl* eth5* eth6*\nfilter_local: off\nallow_probes: off' "$no_counters")" "$out"
run "on" 0 arpfilterctl on
run "add" 0 arpfilterctl add 10:22:33:44:55:66 192.168.1.1
run "add, short hex groups" 0 arpfilterctl add 0:11:22:33:44:55 10.0.0.1
same "the listing after on and two adds" "$(printf 'arp filter enable = 1\nMAC\t\t\t\tip\n00:11:22:33:44:55\t 10.0.0.1\n10:22:33:44:55:66\t 192.168.1.1')" "$(cat $ctl)"
# head -n 2 (af-access head does what coreutils' does) seeks back to the end
# of its lines: both files let it, and read on from there with the same bytes.
for f in $ctl ${ctl}_stats; do
	whole=$(cat $f)
	run "head -n 2 $f" 0 af-access head 2 $f
	same "its two lines, then the rest" "$(printf '%s\n' "$whole" | sed -n 1,2p)
--- then
$(printf '%s\n' "$whole" | sed 1,2d)" "$out"
	same "and no error" "" "$err"
done
run "status --json" 0 arpfilterctl status --json
same "the JSON" '{"filter": "on", "limit": 50, "bindings": [{"mac": "00:11:22:33:44:55", "ip": "10.0.0.1", "origin": "static"}, {"mac": "10:22:33:44:55:66", "ip": "192.168.1.1", "origin": "static"}], "counters": {"arp_exempt": 0, "arp_filter_off": 0, "arp_bound": 0, "arp_unbound": 0, "arp_truncated": 0}, "last_drops": [], "exempt_ports": ["wl", "eth5", "eth6"], "filter_local": false, "allow_probes": false}' "$out"
run "save to a file" 0 arpfilterctl save /tmp/saved
same "the saved file, oldest first" "$(printf 'filter on\n10:22:33:44:55:66 192.168.1.1\n00:11:22:33:44:55 10.0.0.1')" "$(grep -v '^#' /tmp/saved)"
run "del" 0 arpfilterctl del 10:22:33:44:55:66 192.168.1.1
run "off" 0 arpfilterctl off
same "the listing after del and off" "$(printf 'arp filter enable = 0\nMAC\t\t\t\tip\n00:11:22:33:44:55\t 10.0.0.1')" "$(cat $ctl)"
run "flush" 0 arpfilterctl flush
same "the listing after flush" "$(printf 'arp filter enable = 0\nMAC\t\t\t\tip')" "$(cat $ctl)"
reload
run "apply the saved file after a reload" 0 arpfilterctl apply /tmp/saved
same "it says what it did" "/tmp/saved: 2 added, 0 removed, filter on" "$out"
same "the listing is the one saved" "$(printf 'arp filter enable = 1\nMAC\t\t\t\tip\n00:11:22:33:44:55\t 10.0.0.1\n10:22:33:44:55:66\t 192.168.1.1')" "$(cat $ctl)"
run "a bad value is a usage error" 2 arpfilterctl add 10:22:33:44:55:66 192.168.1.256
printf 'filter on\n10:22:33:44:55:66 192.168.1.1\n10:22:33:44:55:66 192.168.1.1\n' >/tmp/dup
before=$(cat $ctl)
run "apply refuses a file with a duplicate" 1 arpfilterctl apply /tmp/dup
same "and names its line" "/tmp/dup:3: 10:22:33:44:55:66 192.168.1.1 is listed already on line 2
arpfilterctl: /tmp/dup: 1 error; nothing written" "$err"
same "and writes nothing" "$before" "$(cat $ctl)"
su -s /bin/sh nobody -c "arpfilterctl off" >/tmp/o 2>/tmp/e
# The writers' lock, made by root's commands before, is root's alone.
same "a non-root writer is told why" "arpfilterctl: cannot take the writers' lock /run/arpfilterctl.lock: Permission denied (changing the filter needs root)" "$(cat /tmp/e)"
su -s /bin/sh nobody -c "arpfilterctl save /tmp/nobody-saves" >/tmp/o 2>/tmp/e
same "so is a non-root save into a file" "arpfilterctl: save FILE needs root: it takes the writers' lock /run/arpfilterctl.lock (Permission denied), so that what it saves is never halfway through another writer's changes; without FILE, save writes to standard output and needs no lock" "$(cat /tmp/e)"

# The full table.
{ echo "filter on"; i=1; while [ $i -le 50 ]; do pair 1 $i; i=$((i + 1)); done; } >/tmp/fifty
reload
run "apply fifty bindings" 0 arpfilterctl apply /tmp/fifty
full=$(cat $ctl)
run "add to a full table is refused" 1 arpfilterctl add 10:22:33:44:55:66 192.168.1.1
same "naming the limit and the oldest" "arpfilterctl: the module holds 50 bindings, its limit, all static; remove one first, or give --replace-oldest to replace the oldest, $(pair 1 1)" "$err"
same "the listing is unchanged" "$full" "$(cat $ctl)"
run "add --replace-oldest" 0 arpfilterctl add --replace-oldest 10:22:33:44:55:66 192.168.1.1
same "says which one went" "replaced the oldest binding, $(pair 1 1)" "$out"
same "the new binding is first" "10:22:33:44:55:66$tab 192.168.1.1" "$(sed -n 3p $ctl)"
same "the oldest is gone, 50 held" "50 0" "$(($(wc -l <$ctl) - 2)) $(grep -c "^02:00:00:00:01:01$tab" $ctl)"

# Convergence with a bound host's ARP going through all the time. The host is
# in every file; the files hold up to 50 bindings, so applying one over
# another replaces most of the table, removals made room for adds.
host="02:00:00:00:aa:01 10.170.0.1"
spoof="02:00:00:00:aa:02 10.170.0.2"
make_file() { # make_file NAME SET FROM TO [SET FROM TO]: the host, then those pairs
	name=$1
	shift
	{
		echo "filter on"
		echo "$host"
		while [ $# -ge 3 ]; do
			i=$2
			while [ $i -le $3 ]; do pair "$1" $i; i=$((i + 1)); done
			shift 3
		done
	} >/tmp/$name
}
make_file p 2 1 49
make_file q 3 1 49
make_file pq 2 1 20 3 1 20
make_file alone
# watch NAME [SPOOF]: arp-watch in the background until stop_watch.
watch() {
	rm -f /tmp/stop /tmp/count
	# shellcheck disable=SC2086
	arp-watch /tmp/stop /tmp/count $host $2 >/tmp/watch.$1 2>&1 &
	watch_pid=$!
	i=0
	until [ -s /tmp/count ] || [ $i -ge 300 ]; do sleep 0.1; i=$((i + 1)); done
}
stop_watch() {
	touch /tmp/stop
	wait $watch_pid
	cat /tmp/watch.$1
	result=$(tail -n 1 /tmp/watch.$1)
}
# converge FILE: apply it; it must end equal to the file, with frames through meanwhile.
converge() {
	from=$(cat /tmp/count 2>/dev/null)
	run "apply $1 over $(($(wc -l <$ctl) - 2)) bindings" 0 arpfilterctl apply /tmp/$1
	echo "  $out"
	to=$(cat /tmp/count 2>/dev/null)
	same "the module holds /tmp/$1's bindings" "$(bindings /tmp/$1)" "$(arpfilterctl save | grep -v -e '^#' -e '^filter' | sort)"
	if [ "${to:-0}" -gt "${from:-0}" ]; then ok "frames came through during the apply ($((to - from)))"; else bad "no frame came through during the apply"; fi
}
no_drop() { # no_drop NAME: every bound frame passed, no spoofed one
	case $result in
	"arp-watch: sent "*", dropped 0, spoofed passed 0") ok "$1: $result" ;;
	*) bad "$1: $result" ;;
	esac
}

reload
watch fresh
converge p
converge alone
stop_watch fresh
no_drop "from a fresh load (the filter off until the end)"

watch full "$spoof"
converge q
converge pq
converge p
converge q
converge alone
run "apply the same file again" 0 arpfilterctl apply /tmp/alone
same "writes nothing" "/tmp/alone: the module matches it already; nothing written" "$out"
stop_watch full
no_drop "from full tables of other bindings, the filter on"

rmmod arp_filter
run "status after rmmod" 1 arpfilterctl status
same "says the module is not loaded" "$not_loaded" "$err"
echo "ctl: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
