#!/bin/sh
# Runs in the test VM: makes the kernel print a backtrace, which the harness
# must take for trouble.
echo l >/proc/sysrq-trigger
sleep 1
echo "backtrace asked for"
