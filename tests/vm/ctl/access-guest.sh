#!/bin/sh
# Runs in the test VM after guest-hosts.sh (ctl/run): who may write the
# control file; ports named with any bytes, in a namespace of their own, as
# the stats file, arpfilterctl status and its JSON show them; a flood of one
# pair counted in one row while the other drops stay listed; two containers,
# each reader seeing its own namespace's drops only.
ctl=/proc/arp_security/arpfilter
stats=/proc/arp_security/arpfilter_stats
on="ff:ff:ff:ff:ff:ff 255.255.255.255 1"
same() { # same WHAT WANT GOT
	if [ "$2" = "$3" ]; then echo "ok: $1"; passed=$((passed + 1)); else
		echo "FAIL: $1"; failed=$((failed + 1)); printf '%s\n' '--- want' "$2" '--- got' "$3"; fi
}
ascii_only() { [ "$(tr -d '\t\n -~' | wc -c)" -eq 0 ]; }
inum() { readlink "/proc/$1/ns/net" | sed 's/^net:\[\([0-9]*\)\]$/\1/'; }
# newest: the stats file's newest drop, its age left out.
newest() { sed -n '8p' $stats | sed 's/\t[0-9]*$//'; }
ipv6_off all
ipv6_off default
rmmod arp_filter 2>/dev/null
insmod /lib/modules/arp_filter.ko

# Who may write: CAP_NET_ADMIN in the initial user namespace, of the opener.
fresh=$(cat $ctl)
parsed=$(dmesg | grep -c 'parse the content')
same "root without CAP_NET_ADMIN is refused" -1 "$(af-access write nocap "$on")"
same "root without any capability is refused" -1 "$(af-access write nocaps "$on")"
same "root of a new user namespace is refused" -1 "$(af-access write userns "$on")"
same "nobody cannot open the file" -13 "$(af-access write nobody "$on")"
same "the refusals changed nothing" "$fresh" "$(cat $ctl)"
same "and logged nothing" "$parsed" "$(dmesg | grep -c 'parse the content')"
same "a descriptor root opened, written by nobody, works" 36 "$(af-access write handoff "$on")"
same "it switched the filter on" "arp filter enable = 1" "$(head -n 1 $ctl)"

# A container's bridge: ports 1-3 in namespace sw, hosts 1-3 behind them; and
# host 4 behind port4 of br0 in the initial namespace.
newns sw
nsenter -t "$sw" -n ip link add br9 type bridge
nsenter -t "$sw" -n ip link set br9 up
newns h1
newns h2
newns h3
newns h4
host "$sw" br9 1 "$h1"
host "$sw" br9 2 "$h2"
host "$sw" br9 3 "$h3"
ip link add br0 type bridge
ip link set br0 up
host 1 br0 4 "$h4"
host 1 br0 5 "$h4"
sleep 1
container=$(inum "$sw")
initial=$(inum 1)
check "the container's namespace is not the initial one" not [ "$container" = "$initial" ]

# judged NSPID IFACE MAC IP: one ARP from IFACE, sent again until the bridge
# forwards it (a port is back in the forwarding state a moment after it is up).
unbound() { sed -n 's/^arp_unbound //p' $stats; }
judged() {
	before=$(unbound) tries=0
	while [ "$(unbound)" = "$before" ] && [ $tries -lt 50 ]; do
		nsenter -t "$1" -n af-access arp "$2" "$3" "$4" 1
		sleep 0.2
		tries=$((tries + 1))
	done
}
# name HEX SHOWN N: port1 renamed to the bytes HEX; one ARP through it, judged
# on ports 2 and 3, is one row of count 2 naming it SHOWN.
tab=$(printf '\t')
port1=706f727431
name() {
	nsenter -t "$sw" -n af-access rename $port1 "$1"
	judged "$h1" host1 "02:00:00:00:bb:0$3" 10.9.0.1
	same "a port named $2" "$2$tab$container${tab}02:00:00:00:bb:0$3${tab}10.9.0.1${tab}2" "$(newest)"
	nsenter -t "$sw" -n af-access rename "$1" $port1
}
name 651b5b324a1b5b33316d776c30 'e\x1b[2J\x1b[31mwl0' 1
name 6122625c63 'a"b\x5cc' 2
name c3a9746830 '\xc3\xa9th0' 3
name fffe '\xff\xfe' 4
check "the stats file is plain ASCII" ascii_only <$stats
arpfilterctl status >/tmp/status
check "arpfilterctl status is plain ASCII" ascii_only </tmp/status
check "status lists the escaped names" grep -q -F 'e\x1b[2J\x1b[31mwl0' /tmp/status
arpfilterctl status --json >/tmp/json
check "status --json is strict JSON in UTF-8" af-access json </tmp/json
check "its ports as the file gives them" grep -q -F '"port": "a\"b\\x5cc", "netns": '"$container"',' /tmp/json
check "and their count" grep -q -F '"count": 2, "age_ms": ' /tmp/json

# The host's own drop beside the container's; then a flood of one pair.
judged "$h4" host4 02:00:00:00:cc:04 10.9.0.4
same "a drop in the initial namespace" "port4$tab$initial${tab}02:00:00:00:cc:04${tab}10.9.0.4${tab}1" "$(newest)"
nsenter -t "$h2" -n af-access arp host2 02:00:00:00:cc:02 10.9.0.2 300
same "300 broadcasts of one pair, each judged twice: one row" \
	"port2$tab$container${tab}02:00:00:00:cc:02${tab}10.9.0.2${tab}600" "$(newest)"
same "the drops before the flood are all still listed" 6 "$(($(wc -l <$stats) - 7))"
same "rows listed in all: the flood's, the host's and four names'" \
	"$(printf '%s\n' 600 1 2 2 2 2)" "$(sed -n '8,$p' $stats | cut -f5)"
echo "--- $stats after the flood"
cat $stats
for i in 1 2 3; do judged "$h3" host3 "02:00:00:00:dd:0$i" 10.9.0.3; done
same "distinct pairs after it each have a row" "$(printf '%s\n' 03 02 01)" "$(sed -n '8,10p' $stats | cut -f3 | sed 's/.*://')"

# Two containers, sw and sw2, each with a bridge: a reader sees the drops of
# the namespace it opened the file in, and no counters (they count every
# namespace's verdicts); the initial namespace's reader sees them all.
newns sw2
nsenter -t "$sw2" -n ip link add br8 type bridge
nsenter -t "$sw2" -n ip link set br8 up
newns h6
newns h7
host "$sw2" br8 6 "$h6"
host "$sw2" br8 7 "$h7"
sleep 1
other=$(inum "$sw2")
judged "$h6" host6 02:00:00:00:ee:06 10.9.0.6
# drops_of: the rows of a stats file on stdin, their ages left out.
drops_of() { sed -n '/^port\tnetns\t/,$p' | sed '1d; s/\t[0-9]*$//'; }
netns_of() { drops_of | cut -f2 | sort -u; }
echo "--- $stats in the initial namespace"
cat $stats
echo "--- $stats in the container sw"
nsenter -t "$sw" -n cat $stats
echo "--- $stats in the container sw2"
nsenter -t "$sw2" -n cat $stats
same "the initial namespace's reader sees every namespace's drops" \
	"$(printf '%s\n' "$initial" "$container" "$other" | sort)" "$(netns_of <$stats)"
same "a container's reader gets no counters" "last drops (newest first):" "$(nsenter -t "$sw" -n head -n 1 $stats)"
same "and its namespace's drops, all of them, none of another's" \
	"$(drops_of <$stats | grep "^[^$tab]*$tab$container$tab")" "$(nsenter -t "$sw" -n cat $stats | drops_of)"
same "the other container's reader sees its one drop" \
	"port6$tab$other${tab}02:00:00:00:ee:06${tab}10.9.0.6${tab}1" "$(nsenter -t "$sw2" -n cat $stats | drops_of)"
same "through a procfs mount of its own too" "$(nsenter -t "$sw2" -n cat $stats | drops_of)" \
	"$(nsenter -t "$sw2" -n unshare -m sh -c 'mkdir -p /tmp/proc2 && mount -t proc proc /tmp/proc2 &&
		cat /tmp/proc2/arp_security/arpfilter_stats' | drops_of)"
nsenter -t "$sw" -n arpfilterctl status >/tmp/cstatus
same "arpfilterctl status in a container succeeds" 0 "$?"
cat /tmp/cstatus
check "it shows no counters" not grep -q '^counters:' /tmp/cstatus
check "but the container's drops" grep -q "^port2  *$container  " /tmp/cstatus
check "and none of the host's or the other container's" not grep -q -e " $initial " -e " $other " /tmp/cstatus
nsenter -t "$sw" -n arpfilterctl status --json >/tmp/cjson
same "arpfilterctl status --json in a container succeeds" 0 "$?"
check "it is strict JSON" af-access json </tmp/cjson
check "without counters" not grep -q '"counters"' /tmp/cjson
check "with the container's drops" grep -q -F '"netns": '"$container"',' /tmp/cjson

rmmod arp_filter
echo "access: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
