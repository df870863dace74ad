# The scheduler of tools/test: the jobs it declares with `job` (the form is
# described at the top of tools/test), run side by side up to the cores and
# memory the machine has, each in a session of its own with its output in a
# log of its own. Sourced by tools/test.

sched_names=()
declare -A sched_after=() sched_cores=() sched_mem=() sched_alone=() sched_cmd=()
declare -A sched_state=() sched_pid=() sched_start=() sched_took=() sched_log=()
declare -A sched_running_pid=() sched_reason=() sched_cpu=() sched_share=() sched_held=()

sched_die() { echo "tools/test: $*" >&2; exit 2; }

# job NAME AFTER WEIGHT COMMAND
job() {
	[ $# -eq 4 ] || sched_die "job ${1:-}: takes NAME AFTER WEIGHT COMMAND (the command one quoted word), not $# words"
	local name=$1 after=$2 weight=$3 dep cores mem
	case $name in "" | *[!A-Za-z0-9._/-]* | /* | */ | *//*) sched_die "job '$name': a name of letters, digits, . _ - and /" ;; esac
	[ -z "${sched_cmd[$name]+set}" ] || sched_die "job $name: declared twice"
	[ "$after" = - ] && after=
	after=${after//,/ }
	for dep in $after; do
		# Declared first: the order of the list stays one a single runner can follow.
		[ -n "${sched_cmd[$dep]+set}" ] || sched_die "job $name: runs after $dep, which is not declared above it"
	done
	sched_alone[$name]=0
	case $weight in
	alone) sched_alone[$name]=1 cores=all mem=0 ;;
	*/*) cores=${weight%%/*} mem=${weight#*/} ;;
	*) sched_die "job $name: weight '$weight' is not CORES/MEMORY or alone" ;;
	esac
	case $cores in all | half | [1-9] | [1-9][0-9]) ;; *) sched_die "job $name: cores '$cores' (a number, half or all)" ;; esac
	case $mem in
	0) ;;
	[1-9]*M) mem=${mem%M} ;;
	[1-9]*G | [1-9]*.[0-9]G) mem=$(awk -v g="${mem%G}" 'BEGIN { printf "%d", g * 1024 }') ;;
	*) sched_die "job $name: memory '$mem' (as 1500M or 1.5G)" ;;
	esac
	case $mem in *[!0-9]*) sched_die "job $name: memory '$3'" ;; esac
	sched_names+=("$name")
	sched_after[$name]=$after
	sched_cores[$name]=$cores
	sched_mem[$name]=$mem
	sched_cmd[$name]=$4
}

sched_list() {
	local name w
	for name in "${sched_names[@]}"; do
		if [ "${sched_alone[$name]}" = 1 ]; then w=alone; else w="${sched_cores[$name]}/${sched_mem[$name]}M"; fi
		printf '%-38s %-10s %s\n' "$name" "$w" "${sched_after[$name]:+after ${sched_after[$name]}}"
	done
}

# sched_select PATTERN...: marks the jobs whose names match (shell patterns)
# and what they run after; no pattern: every job.
declare -A sched_selected=()
sched_select_one() {
	local dep
	[ -n "${sched_selected[$1]+set}" ] && return 0
	sched_selected[$1]=1
	for dep in ${sched_after[$1]}; do sched_select_one "$dep"; done
}
sched_select() {
	local pat name hit
	if [ $# -eq 0 ]; then
		for name in "${sched_names[@]}"; do sched_selected[$name]=1; done
		return 0
	fi
	for pat in "$@"; do
		hit=0
		for name in "${sched_names[@]}"; do
			# shellcheck disable=SC2053
			[[ $name == $pat ]] && { sched_select_one "$name"; hit=1; }
		done
		[ $hit -eq 1 ] || sched_die "no job $pat (tools/test --list names them)"
	done
}

sched_now() { date +%s; }
sched_clock() { date +%H:%M:%S; }

# sched_job_cores NAME: the cores NAME holds while it runs, in tenths of a
# core. A number of cores (a guest's vCPUs, a single-threaded program) is what
# the job may use at most; a guest waits on its clients, servers and timers
# most of the time (0.2 to 1.9 of its 2 vCPUs, measured), so it holds what it
# used in the last measured run (its CPU seconds over its seconds, TIMES of
# sched_priorities), at least half a core, rounded up to a tenth. half and all
# (make -j$(nproc) and the like) keep to the machine's share.
sched_job_cores() {
	local n=${sched_cores[$1]} used=${sched_share[$1]:-}
	case $n in
	all) echo $((sched_cap_cores * 10)) ;;
	half) echo $(((sched_cap_cores + 1) / 2 * 10)) ;;
	*)
		n=$((n * 10))
		if [ -n "$used" ] && [ "$used" -lt "$n" ]; then
			[ "$used" -ge 5 ] || used=5
			n=$used
		fi
		echo "$n" ;;
	esac
}
# Tenths of a core as text: 2, 1.5.
sched_tenths_text() { if [ $(($1 % 10)) -eq 0 ]; then echo $(($1 / 10)); else echo "$(($1 / 10)).$(($1 % 10))"; fi; }

# The capacity: cores from nproc (the CPUs this process may run on) unless
# --jobs says, memory from MemAvailable less 1 GiB for the rest of the machine.
sched_capacity() {
	sched_cap_cores=${1:-$(nproc)}
	local avail
	avail=$(awk '$1 == "MemAvailable:" { printf "%d", $2 / 1024 }' /proc/meminfo)
	sched_cap_mem=$((avail - 1024))
	[ "$sched_cap_mem" -ge 1024 ] || sched_cap_mem=1024
}

sched_capacity_text() {
	if [ "$sched_cap_cores" -eq 1 ]; then printf '1 core'; else printf '%d cores' "$sched_cap_cores"; fi
	printf ' and %d MB' "$sched_cap_mem"
}

sched_used_cores=0 sched_used_mem=0 sched_alone_running=0

sched_start_job() {
	local name=$1 log
	log=$sched_dir/${name//\//--}.log
	sched_log[$name]=$log
	sched_start[$name]=$(sched_now)
	sched_state[$name]=running
	local c m
	c=$(sched_job_cores "$name") m=${sched_mem[$name]}
	sched_held[$name]=$c
	[ "${sched_alone[$name]}" = 1 ] && sched_alone_running=1
	sched_used_cores=$((sched_used_cores + c)) sched_used_mem=$((sched_used_mem + m))
	# A session (and process group) of its own: an interrupt ends all it
	# started, qemu under timeout (which makes a group of its own) included.
	# The command runs as it did in the sequential script: set -euo pipefail,
	# from the top of the tree, the caller's environment. Its CPU time, and
	# that of all it waited for, goes to LOG.cpu as bash's times gives it.
	rm -f "$log.cpu"
	# shellcheck disable=SC2016
	setsid bash -c 'trap "times >\"\$2\"" EXIT; set -euo pipefail; eval "$1"' "$name" "${sched_cmd[$name]}" "$log.cpu" \
		</dev/null >"$log" 2>&1 &
	sched_pid[$name]=$!
	sched_running_pid[$!]=$name
	printf '[%s] start  %s (%s)%s\n' "$(sched_clock)" "$name" \
		"$([ "${sched_alone[$name]}" = 1 ] && echo alone || echo "$(sched_tenths_text "$c") cores, ${m}M")" \
		"$([ ${#sched_running_pid[@]} -gt 1 ] && echo ", ${#sched_running_pid[@]} running")"
}

# Every process of the sessions of the running jobs.
sched_session_pids() {
	local sids=" ${!sched_running_pid[*]} "
	ps -e -o pid=,sid= | awk -v sids="$sids" 'index(sids, " " $2 " ") { print $1 }'
}

# sched_stop_all: TERM to every process of the running jobs, KILL after 10 s.
sched_stop_all() {
	local pids i
	pids=$(sched_session_pids)
	[ -n "$pids" ] || return 0
	# shellcheck disable=SC2086
	kill -TERM $pids 2>/dev/null
	for i in $(seq 1 20); do
		sleep 0.5
		pids=$(sched_session_pids)
		[ -n "$pids" ] || break
	done
	# shellcheck disable=SC2086
	[ -z "$pids" ] || kill -KILL $pids 2>/dev/null
	wait 2>/dev/null
}

# sched_why LOG: what a failed job's log says went wrong, in one line: its
# first "FAIL" line (the later ones often follow from it), else its last line.
sched_why() {
	local line
	line=$(grep -m 1 -E '^(FAIL|.*: FAIL\b)' "$1" 2>/dev/null)
	[ -n "$line" ] || line=$(grep -v '^[[:space:]]*$' "$1" 2>/dev/null | tail -n 1)
	[ ${#line} -le 240 ] || line="${line:0:237}..."
	printf '%s\n' "${line:-no output}"
}

# sched_cpu_seconds FILE: the seconds of CPU in bash's times output (the
# shell's user and system time, then its children's), rounded.
sched_cpu_seconds() {
	[ -s "$1" ] || return 0
	awk '{ for (i = 1; i <= NF; i++) if (match($i, /^[0-9]+m[0-9.]+s$/)) { split($i, p, "m"); t += p[1] * 60 + p[2] } }
		END { printf "%d\n", t + 0.5 }' "$1"
}

sched_finish_job() { # NAME RC
	local name=$1 rc=$2 c took cpu
	c=${sched_held[$name]}
	sched_used_cores=$((sched_used_cores - c)) sched_used_mem=$((sched_used_mem - ${sched_mem[$name]}))
	[ "${sched_alone[$name]}" = 1 ] && sched_alone_running=0
	unset "sched_running_pid[${sched_pid[$name]}]"
	took=$(($(sched_now) - ${sched_start[$name]}))
	sched_took[$name]=$took
	cpu=$(sched_cpu_seconds "${sched_log[$name]}.cpu")
	sched_cpu[$name]=$cpu
	if [ "$rc" -eq 0 ]; then sched_state[$name]=passed; else sched_state[$name]=failed sched_reason[$name]=$(sched_why "${sched_log[$name]}"); fi
	# The whole log at once, so that jobs' outputs never mix.
	printf '\n=== %s: %s\n' "$name" "${sched_cmd[$name]}"
	cat "${sched_log[$name]}"
	if [ "$rc" -eq 0 ]; then
		printf '[%s] passed %s in %d s%s\n' "$(sched_clock)" "$name" "$took" "${cpu:+ ($cpu s of CPU)}"
	else
		printf '[%s] FAILED %s (exit %d) in %d s: %s; its log: %s\n' "$(sched_clock)" "$name" "$rc" "$took" \
			"${sched_reason[$name]}" "${sched_log[$name]}"
	fi
}

# Whether NAME may start now: its jobs before it passed (none failed: then it
# is marked not run), and it fits beside what runs.
sched_ready() {
	local name=$1 dep
	for dep in ${sched_after[$name]}; do
		[ "${sched_state[$dep]}" = passed ] || return 1
	done
}

# Whether a job NAME runs after failed (or did not run); sets sched_reason.
sched_blocked() {
	local name=$1 dep
	for dep in ${sched_after[$name]}; do
		case ${sched_state[$dep]} in failed | "not run" | stopped)
			sched_reason[$name]="it runs after $dep, which ${sched_state[$dep]/not run/did not run}"
			return 0 ;;
		esac
	done
	return 1
}

# sched_fits NAME RESERVED: whether NAME fits beside what runs and the cores
# RESERVED for a job before it in the order that does not fit yet.
sched_fits() {
	local name=$1 reserved=$2 running=${#sched_running_pid[@]}
	[ "$running" -eq 0 ] && return 0
	[ "$sched_alone_running" = 1 ] && return 1
	[ "${sched_alone[$name]}" = 1 ] && return 1
	[ $((sched_used_cores + reserved + $(sched_job_cores "$name"))) -le $((sched_cap_cores * 10)) ] &&
		[ $((sched_used_mem + ${sched_mem[$name]})) -le "$sched_cap_mem" ]
}

sched_table() {
	local name total=0 passed=0 failed=0 r t c
	printf '\n%-38s %-8s %7s %7s\n' job result time CPU
	for name in "${sched_names[@]}"; do
		[ -n "${sched_selected[$name]+set}" ] || continue
		r=${sched_state[$name]} t= c=
		[ "$r" = pending ] && r="not run"
		[ -n "${sched_took[$name]:-}" ] && t="$(printf '%5d s' "${sched_took[$name]}")"
		[ -n "${sched_cpu[$name]:-}" ] && c="$(printf '%5d s' "${sched_cpu[$name]}")"
		printf '%-38s %-8s %7s %7s%s\n' "$name" "$r" "$t" "$c" "${sched_reason[$name]:+  ${sched_reason[$name]}}"
		if [ "$r" = passed ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
	done
	total=$(($(sched_now) - sched_begin))
	printf '%d s in all, on %s (at most); logs in %s\n' "$total" "$(sched_capacity_text)" "$sched_dir"
	# One line for CI's reading of the run: jobs counted, one not run is failed.
	echo "tools/test: $passed passed, $failed failed"
	[ "$failed" -eq 0 ]
}

sched_interrupted() {
	trap '' INT TERM HUP
	printf '\n[%s] interrupted (%s): stopping %s\n' "$(sched_clock)" "$1" "${sched_running_pid[*]:+$(printf '%s ' "${sched_running_pid[@]}")}" >&2
	local name
	sched_stop_all
	for name in "${sched_running_pid[@]}"; do sched_state[$name]=stopped; done
	sched_table >&2
	exit 130
}

# sched_run LOG-ROOT FAIL-FAST TIMES: runs the selected jobs, those others
# wait for longest first by the last run's times, else by TIMES; non-zero when
# any failed or was not run.
sched_run() {
	local root=$1 fail_fast=$2 times=$3 name pid rc started reserved stopping=0
	sched_dir=$root/$(date +%Y%m%d-%H%M%S)-$$
	mkdir -p "$sched_dir"
	sched_begin=$(sched_now)
	for name in "${sched_names[@]}"; do sched_state[$name]=pending; done
	sched_priorities "$root/latest/times" "$times"
	trap 'sched_interrupted SIGINT' INT
	trap 'sched_interrupted SIGTERM' TERM
	trap 'sched_interrupted SIGHUP' HUP
	printf 'tools/test: %d jobs on %s; logs in %s\n' "${#sched_selected[@]}" "$(sched_capacity_text)" "$sched_dir"
	while :; do
		started=1
		while [ $stopping -eq 0 ] && [ $started -eq 1 ]; do
			started=0 reserved=0
			for name in "${sched_order[@]}"; do
				[ "${sched_state[$name]}" = pending ] || continue
				if sched_blocked "$name"; then
					sched_state[$name]="not run"
					printf '[%s] not run %s: %s\n' "$(sched_clock)" "$name" "${sched_reason[$name]}"
					continue
				fi
				sched_ready "$name" || continue
				# One job at a time: in the order of the list, as the script ran them.
				if [ "$sched_cap_cores" -eq 1 ]; then
					[ ${#sched_running_pid[@]} -eq 0 ] && { sched_start_job "$name"; started=1; }
					break
				fi
				# A job that runs alone waits for every other job that can run.
				if [ "${sched_alone[$name]}" = 1 ] && sched_other_ready "$name"; then continue; fi
				if sched_fits "$name" "$reserved"; then
					sched_start_job "$name"
					started=1
				elif [ "$reserved" -eq 0 ] && [ "$(sched_job_cores "$name")" -ge $((sched_cap_cores * 10)) ]; then
					# One that needs the whole machine keeps the cores as they
					# free up, or guests that each fit would pass it over for
					# ever. (Not one that needs less: kept for it, the cores
					# left beside a long job stayed idle until that ended, the
					# systemd VM's beside the Ansible role's on 2 cores. The
					# jobs others wait for, the builds among them, come first.)
					reserved=$((sched_cap_cores * 10))
				fi
			done
		done
		[ ${#sched_running_pid[@]} -gt 0 ] || break
		pid=
		rc=0
		wait -n -p pid "${!sched_running_pid[@]}" || rc=$?
		[ -n "$pid" ] || continue
		name=${sched_running_pid[$pid]}
		sched_finish_job "$name" "$rc"
		if [ "$rc" -ne 0 ] && [ "$fail_fast" = 1 ] && [ $stopping -eq 0 ]; then
			stopping=1
			printf '[%s] --fail-fast: stopping the running jobs\n' "$(sched_clock)"
			local stopped=("${sched_running_pid[@]}")
			sched_stop_all
			for name in "${stopped[@]}"; do sched_state[$name]=stopped; done
			sched_running_pid=()
		fi
	done
	trap - INT TERM HUP
	for name in "${sched_names[@]}"; do
		[ -n "${sched_took[$name]:-}" ] && printf '%s %s%s\n' "$name" "${sched_took[$name]}" "${sched_cpu[$name]:+ ${sched_cpu[$name]}}"
	done >"$sched_dir/times"
	ln -sfn "$(basename "$sched_dir")" "$root/latest"
	sched_table
}

# sched_priorities TIMES-FILE...: the order in which a scan offers the
# selected jobs to the machine. One at a time (--jobs 1): the list's. Else the
# jobs others run after first (the kernels, the builds), and among those and
# among the rest the most work to the end first: a job's seconds times the
# cores it holds, and those of the longest chain of jobs after it (a job no
# TIMES-FILE names: 60 s); then the list's order. (By seconds alone, the
# short guests that use both their cores, the soaks, came last and one at a
# time on 2 cores.) A job's line in the first TIMES-FILE that has one
# counts ("NAME SECONDS [CPU-SECONDS]"); its CPU over its seconds is what a
# guest holds (sched_job_cores).
sched_order=()
sched_priorities() {
	local name dep f i t cpu
	declare -A took=() path=() needed=()
	for f in "$@"; do
		[ -f "$f" ] || continue
		while read -r name t cpu; do
			[ -z "${took[$name]+set}" ] || continue
			took[$name]=$t
			[ -n "$cpu" ] && [ "$t" -gt 0 ] && sched_share[$name]=$(((cpu * 10 + t - 1) / t))
		done <"$f"
	done
	# Back from the end of the list: the jobs after one are declared below it.
	for ((i = ${#sched_names[@]} - 1; i >= 0; i--)); do
		name=${sched_names[i]}
		[ -n "${sched_selected[$name]+set}" ] || continue
		path[$name]=$((${path[$name]:-0} + ${took[$name]:-60} * $(sched_job_cores "$name") / 10))
		for dep in ${sched_after[$name]}; do
			[ "${path[$dep]:-0}" -ge "${path[$name]}" ] || path[$dep]=${path[$name]}
			needed[$dep]=1
		done
	done
	i=0
	mapfile -t sched_order < <(
		for name in "${sched_names[@]}"; do
			[ -n "${sched_selected[$name]+set}" ] || continue
			i=$((i + 1))
			if [ "$sched_cap_cores" -eq 1 ]; then
				printf '0 0 %d %s\n' "$i" "$name"
			else
				printf '%d %d %d %s\n' "${needed[$name]:-0}" "${path[$name]}" "$i" "$name"
			fi
		done | sort -k1,1nr -k2,2nr -k3,3n | cut -d' ' -f4)
}

# Whether a job that does not run alone can start or is running.
sched_other_ready() {
	local name
	[ ${#sched_running_pid[@]} -gt 0 ] && return 0
	for name in "${sched_names[@]}"; do
		[ "$name" != "$1" ] && [ -n "${sched_selected[$name]+set}" ] && [ "${sched_state[$name]}" = pending ] &&
			[ "${sched_alone[$name]}" = 0 ] && sched_ready "$name" && return 0
	done
	return 1
}
