#!/bin/sh
# Guest side of the bad-input test on the real kernel (arpfilter-badinput).
. /etc/arpfilter-soak.conf
old=$(cat /proc/sys/kernel/printk)
echo "5 6 1 7" >/proc/sys/kernel/printk
/bin/arpfilter-badinput --seed "$SOAK_SEED"
rc=$?
echo "$old" >/proc/sys/kernel/printk
exit $rc
