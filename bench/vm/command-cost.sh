#!/bin/sh
# A guest script: what a command costs with this boot's possible CPUs (a
# writer takes every one's lock). Boot it with one vCPU under instruction
# counting, so that a guest ns is an instruction, and N possible CPUs:
#   AF_QEMU_SMP=1,maxcpus=N AF_QEMU_OPTS="-icount shift=0,sleep=off,align=off" \
#     tools/arpfilter-vm bench/vm/command-cost.sh
# 40000 writes of a present binding from the shell, each an open, a write and
# a close, timed by /proc/uptime (10 ms: 250 ns a write).
insmod /lib/modules/arp_filter.ko || exit 1
ctl=/proc/arp_security/arpfilter
echo "possible CPUs: $(cat /sys/devices/system/cpu/possible)"
n=0
while [ $n -lt 50 ]; do
	echo "02:00:00:00:01:$(printf %02x $n) 10.0.1.$n 1" >$ctl
	n=$((n + 1))
done
set -- $(cat /proc/uptime)
start=$1
i=0
while [ $i -lt 40000 ]; do
	echo "02:00:00:00:01:00 10.0.1.0 1" >$ctl
	i=$((i + 1))
done
set -- $(cat /proc/uptime)
echo "a command written from the shell: $(awk -v a="$start" -v b="$1" 'BEGIN { printf "%.0f", (b - a) * 1e9 / 40000 }') guest ns"
dmesg -c >/dev/null
rmmod arp_filter
