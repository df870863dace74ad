#!/bin/sh
# Guest side of the soak: traffic, churn, listings and unload/load cycles
# (arpfilter-soak), with its parameters from /etc/arpfilter-soak.conf.
. /etc/arpfilter-soak.conf
# The module logs every command: keep the serial console, a slow line under
# emulation, for warnings and worse (levels 0-4), and log level-less messages
# as info so that they stay off it. Everything still reaches the kernel log.
old=$(cat /proc/sys/kernel/printk)
echo "5 6 1 7" >/proc/sys/kernel/printk
/bin/arpfilter-soak --seconds "$SOAK_SECONDS" --cycles "$SOAK_CYCLES" \
	--rate "$SOAK_RATE" --write-rate "$SOAK_WRITE_RATE" --seed "$SOAK_SEED"
rc=$?
echo "$old" >/proc/sys/kernel/printk
# A lock-checked kernel switches lockdep off after its first report.
if [ -r /proc/lockdep_stats ]; then
	if grep -qE 'debug_locks: +1$' /proc/lockdep_stats; then
		echo "soak: lockdep still on"
	else
		echo "FAIL lockdep turned itself off"
		rc=1
	fi
fi
exit $rc
