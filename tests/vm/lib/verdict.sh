# The guest's verdict: the kernel log searched for trouble, the guest scripts'
# counts. Sourced by lib.sh.

# Lines of the kernel log that mean the kernel or the module misbehaved.
af_kernel_trouble() { # af_kernel_trouble CONSOLE_LOG
	grep -a -E 'WARNING:|BUG:|Oops|Kernel panic|Call [Tt]race|Internal error|kernel BUG|general protection|Unable to handle kernel|turning off the locking correctness validator|possible (recursive|circular) locking|inconsistent lock state|INFO: task .* blocked|KASAN|UBSAN|soft lockup|hard LOCKUP|rcu_sched detected stall|rcu: INFO|list_(add|del) corruption|refcount_t:|Unknown symbol|segfault' "$1"
}

# af_guest_verdict WORK NAME...: after af_boot of guest scripts, each ending with
# "NAME: N passed, M failed": prints its transcript (its standard error as
# NAME-guest: lines on ours) and fails unless nothing failed and the kernel
# log shows no trouble.
af_guest_verdict() {
	local work=$1 name=$2 transcript trouble status=0
	transcript=$(tr -d '\r' <"$work/out.log")
	printf '%s\n' "$transcript" | grep -v '^@@'
	printf '%s\n' "$transcript" | sed -n "s/^@@ERR /$name-guest: /p" >&2
	shift
	for name in "$@"; do
		printf '%s\n' "$transcript" | grep -q "^$name: [0-9]* passed, 0 failed\$" && continue
		status=1
		if printf '%s\n' "$transcript" | grep -q "^$name: [0-9]* passed, [0-9]* failed\$"; then
			af_say "$name: checks failed in the guest (its FAIL lines above)"
		else
			af_say "$name: the guest's script stopped before its summary line (a hang, a crash or a timeout: the lines above)"
		fi
	done
	trouble=$(af_kernel_trouble "$work/console.log")
	if [ -n "$trouble" ]; then
		af_say "the kernel log shows trouble:"
		printf '%s\n' "$trouble" | head -n 40 >&2
		status=1
	fi
	return $status
}
