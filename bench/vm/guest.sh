#!/bin/sh
# The guest half of the VM benchmarks, run as root by the test VM's init.
# Makes the bridge, then for each repetition puts every configuration in place
# in turn (the order rotates from one repetition to the next) and measures each
# traffic under it: BENCH_MODE=cost (one CPU under icount) the guest time and,
# through the plugin's marks, the instructions of a closed-loop run, printed as
# one raw line per cell with the address ranges the host needs; BENCH_MODE=rate
# the throughput, printed as the table. Progress goes to the serial console,
# which the host follows.
# Settings from the environment: BENCH_MODE, BENCH_REPS, BENCH_FRAMES,
# BENCH_WARMUP, BENCH_TRIAL_MS, BENCH_RESOLUTION, BENCH_PROBE_RATE,
# BENCH_BINDINGS (the module's table: max_bindings and as many bindings, the
# traffic's 50 among them; above 50 only the module's configurations run).
set -u
B=/bench
export PATH=/bin:/usr/sbin:$B
triplet=$(uname -m)-linux-gnu
export LD_LIBRARY_PATH=/lib/$triplet:/usr/lib/$triplet:/usr/lib/$triplet/ebtables:/usr/lib/ebtables
mode=${BENCH_MODE:-rate}
reps=${BENCH_REPS:-3}
frames=${BENCH_FRAMES:-20000}
warmup=${BENCH_WARMUP:-2000}
trial_ms=${BENCH_TRIAL_MS:-1000}
resolution=${BENCH_RESOLUTION:-0.01}
probe_rate=${BENCH_PROBE_RATE:-30000}
ctl=/proc/arp_security/arpfilter
bindings=${BENCH_BINDINGS:-50}
configs="none arp_filter-off arp_filter arp_filter-local nft-set ebt-among"
[ "$bindings" -eq 50 ] || configs="none arp_filter-off arp_filter"
traffics="arp-bound arp-unbound arp-mixed ipv4"

say() { echo "fwdbench: $*" >/dev/console; }
fail() { say "FAILED: $*"; echo "guest: $*" >&2; exit 1; }

# The console shows warnings and worse only: the module's per-command info
# messages would otherwise be printed on the serial line during the runs.
echo 5 >/proc/sys/kernel/printk

insmod_list() { # modules in dependency order, each once
	for ko in $1; do
		grep -q "^$ko " /proc/modules && continue
		insmod "$B/modules/$ko.ko" || fail "insmod $ko"
	done
}
rmmod_list() {
	for ko in $1; do
		grep -q "^$ko " /proc/modules || continue
		rmmod "$ko" || fail "rmmod $ko"
	done
}
nft_modules=$(cat $B/modules/nft-order)
ebt_modules=$(cat $B/modules/ebt-order)
ebt_unload=$(cat $B/modules/ebt-unload)

# nf_tables stays loaded throughout: with no table it hooks nothing.
insmod_list "$nft_modules"

if [ "$mode" = rate ]; then
	[ "$(nproc)" -ge 2 ] || fail "the rate search needs two CPUs, the guest has $(nproc)"
else
	[ "$(nproc)" -eq 1 ] || fail "the cost measurement runs on one CPU, the guest has $(nproc)"
fi
fwdbench setup || fail "fwdbench setup"

fwdbench pairs >/tmp/pairs
[ "$(wc -l </tmp/pairs)" -eq 50 ] || fail "expected 50 pairs"
{
	echo "table bridge afbench {"
	echo "  set bound {"
	echo "    type ether_addr . ipv4_addr"
	printf '    elements = { '
	awk 'NR > 1 { printf ", " } { printf "%s . %s", $1, $2 }' /tmp/pairs
	echo " }"
	echo "  }"
	echo "  chain forward {"
	echo "    type filter hook forward priority -200; policy accept;"
	echo "    ether type arp arp saddr ether . arp saddr ip != @bound drop"
	echo "  }"
	echo "}"
} >/tmp/afbench.nft
among=$(awk 'NR > 1 { printf "," } { printf "%s=%s", $1, $2 }' /tmp/pairs)

module_bound() { # insmod's parameters beside max_bindings
	insmod /lib/modules/arp_filter.ko max_bindings="$bindings" "$@" || fail "insmod arp_filter max_bindings=$bindings $*"
	fwdbench bind "$bindings" || fail "binding $bindings pairs"
	[ "$(grep -c '198\.18\.' $ctl)" -eq 50 ] || fail "the module does not list the traffic's 50 bindings"
	[ "$(grep -c '^02:af:' $ctl)" -eq "$bindings" ] || fail "the module does not list $bindings bindings"
}

# Puts configuration $1 in place; what it filters is given as $expect.
config_on() {
	case $1 in
	none) ;;
	arp_filter-off)
		module_bound
		grep -q 'enable = 0' $ctl || fail "filter not off"
		;;
	arp_filter)
		module_bound
		echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl || fail "filter on"
		grep -q 'enable = 1' $ctl || fail "filter not on"
		;;
	arp_filter-local)
		# A promiscuous bridge passes every frame it floods up to the
		# device as well: each is judged at the forward point and once
		# more at local-in.
		module_bound filter_local=1
		echo "ff:ff:ff:ff:ff:ff 255.255.255.255 1" >$ctl || fail "filter on"
		grep -q 'enable = 1' $ctl || fail "filter not on"
		ip link set br0 promisc on || fail "br0 promisc"
		;;
	nft-set)
		nft -f /tmp/afbench.nft || fail "nft -f"
		[ "$(nft list set bridge afbench bound | grep -o '198\.18\.' | wc -l)" -eq 50 ] || fail "the nft set does not hold 50 pairs"
		;;
	ebt-among)
		insmod_list "$ebt_modules"
		ebtables-legacy -A FORWARD -p 0x0806 --among-src "$among" -j ACCEPT || fail "ebtables among rule"
		ebtables-legacy -A FORWARD -p 0x0806 -j DROP || fail "ebtables drop rule"
		[ "$(ebtables-legacy -L FORWARD | grep -o '198\.18\.' | wc -l)" -eq 50 ] || fail "the among list does not hold 50 pairs"
		;;
	esac
}

# Back to no filter at all: no module, no table, no ebtables hooks.
config_off() {
	case $1 in
	arp_filter-off | arp_filter) rmmod arp_filter || fail "rmmod arp_filter" ;;
	arp_filter-local)
		ip link set br0 promisc off || fail "br0 promisc off"
		rmmod arp_filter || fail "rmmod arp_filter"
		;;
	nft-set) nft delete table bridge afbench || fail "nft delete table" ;;
	ebt-among)
		ebtables-legacy -F || fail "ebtables -F"
		rmmod_list "$ebt_unload"
		;;
	esac
	grep -q '^arp_filter ' /proc/modules && fail "arp_filter still loaded"
	[ -z "$(nft list tables 2>/dev/null)" ] || fail "an nft table is left"
	grep -q '^ebtable_filter ' /proc/modules && fail "ebtables still loaded"
	return 0
}

expect_for() { # config traffic
	case $1:$2 in
	none:* | arp_filter-off:* | *:ipv4) echo pass ;;
	*) echo filter ;;
	esac
}

# "NAME=START-END" (hex) for each module the configuration filters with: the
# address ranges whose instructions are the filter's own.
filter_ranges() { # config
	case $1 in
	arp_filter*) mods="arp_filter" ;;
	nft-set) mods="nf_tables" ;;
	ebt-among) mods="ebtables ebt_among" ;;
	*) mods="" ;;
	esac
	for m in $mods; do
		line=$(grep "^$m " /proc/modules) || fail "no $m in /proc/modules"
		set -- $line
		start=${6#0x}
		printf '%s=%016x-%016x ' "$m" "0x$start" $((0x$start + $2))
	done
}

# The kernel's own symbols are listed in address order: a function ends where
# the next address begins.
kernel_range() { # symbol
	awk -v s="$1" 'start != "" && $1 != start { printf "%s=%s-%s", s, start, $1; exit }
		$3 == s && NF == 3 { start = $1 }' /proc/kallsyms
}

if [ "$mode" = cost ]; then
	echo 0 >/proc/sys/kernel/kptr_restrict
	hook_range=$(kernel_range nf_hook_slow)
	[ -n "$hook_range" ] || fail "no nf_hook_slow in /proc/kallsyms"
	# Where a cell's filter instructions go, for a closer look (bench/vm/run --detail).
	for s in _raw_read_lock _raw_read_unlock __x86_return_thunk __x86_indirect_thunk_rax; do
		r=$(kernel_range "$s")
		[ -n "$r" ] && echo "@sym $r"
	done
	say "guest: $(uname -r), $(nproc) CPU; $reps repetition(s), $frames frames per cell after $warmup; $bindings bindings"
	rep=1
	while [ "$rep" -le "$reps" ]; do
		order=$(echo $configs | awk -v r="$rep" '{ for (i = 0; i < NF; i++) printf "%s ", $((i + r - 1) % NF + 1) }')
		for c in $order; do
			config_on "$c"
			ranges="$(filter_ranges "$c")$hook_range"
			case $c in arp_filter*)
				awk '$4 == "[arp_filter]" && $3 !~ /^\$/ { print "@sym " $3 "=" $1 }' /proc/kallsyms ;;
			esac
			for t in $traffics; do
				e=$(expect_for "$c" "$t")
				line=$(fwdbench cost "$t" "$e" --frames "$frames" --warmup "$warmup" 2>/tmp/cost.err) ||
					{ cat /tmp/cost.err >&2; fail "fwdbench cost $t $e"; }
				printf '@cell\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$c" "$t" "$line" "$ranges"
				say "rep $rep $c $t: $(echo "$line" | cut -f1-5)"
			done
			config_off "$c"
		done
		rep=$((rep + 1))
	done
	say "done"
	exit 0
fi

say "guest: $(uname -r), $(nproc) CPUs; $reps repetition(s), trials of ${trial_ms} ms, resolution $resolution"
: >/tmp/results
rep=1
while [ "$rep" -le "$reps" ]; do
	# Rotate the order so that no configuration always runs first or last.
	order=$(echo $configs | awk -v r="$rep" '{ for (i = 0; i < NF; i++) printf "%s ", $((i + r - 1) % NF + 1) }')
	for c in $order; do
		config_on "$c"
		for t in $traffics; do
			e=$(expect_for "$c" "$t")
			line=$(fwdbench search "$t" "$e" --trial-ms "$trial_ms" --resolution "$resolution" --probe-rate "$probe_rate" 2>/tmp/search.err) ||
				{ cat /tmp/search.err >&2; fail "fwdbench search $t $e"; }
			printf '%s\t%s\t%s\t%s\n' "$rep" "$c" "$t" "$line" >>/tmp/results
			say "rep $rep $c $t: $(echo "$line" | cut -f1-5) ($(echo "$line" | cut -f6))"
		done
		config_off "$c"
	done
	rep=$((rep + 1))
done

# Medians over the repetitions; a cell with any void repetition is void.
awk -F'\t' -v configs="$configs" -v traffics="$traffics" -v probe_rate="$probe_rate" '
	{ k = $2 SUBSEP $3; n[k]++; rate[k, n[k]] = $4; pass[k, n[k]] = $5; drop[k, n[k]] = $6; probe[k, n[k]] = $8
	  if ($7 == "void") { void[k] = 1; why[k] = $9 } if ($7 == "top") top[k] = 1 }
	function median_of(a, k,   i, j, m, t, idx) {
		m = n[k]
		for (i = 1; i <= m; i++) idx[i] = i
		for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++)
			if (a[k, idx[j]] + 0 < a[k, idx[i]] + 0) { t = idx[i]; idx[i] = idx[j]; idx[j] = t }
		return idx[int((m + 1) / 2)]
	}
	function median(k) { return median_of(rate, k) }
	END {
		nc = split(configs, C, " "); nt = split(traffics, T, " ")
		for (j = 1; j <= nt; j++) { k = "none" SUBSEP T[j]; if (k in n && !(k in void)) base[T[j]] = rate[k, median(k)] }
		print "config\ttraffic\tframes_per_s\tpassed\tdropped\tratio_to_none"
		for (i = 1; i <= nc; i++) for (j = 1; j <= nt; j++) {
			k = C[i] SUBSEP T[j]
			if (!(k in n)) continue
			m = median(k)
			if (k in void) { fps = "void"; ratio = "void"; print "fwdbench: " C[i] " " T[j] " is void: " why[k] > "/dev/stderr" }
			else { fps = rate[k, m]; ratio = (T[j] in base && base[T[j]] > 0) ? sprintf("%.3f", fps / base[T[j]]) : "void" }
			if (k in top) print "fwdbench: " C[i] " " T[j] ": no loss at the sender top rate in some repetition (a lower bound)" > "/dev/stderr"
			print C[i] "\t" T[j] "\t" fps "\t" pass[k, m] "\t" drop[k, m] "\t" ratio
		}
		printf "fwdbench: the bridge CPU busy at %s frames/s (median; a finer view of the per-frame cost):\n", probe_rate > "/dev/stderr"
		for (i = 1; i <= nc; i++) { line = sprintf("fwdbench:   %-15s", C[i])
			for (j = 1; j <= nt; j++) { k = C[i] SUBSEP T[j]; if (k in n) line = line sprintf(" %s %s", T[j], probe[k, median_of(probe, k)]) }
			print line > "/dev/stderr" }
	}' /tmp/results
say "done"
