# The initramfs (busybox, the kernel's modules, arp_filter.ko, the runner, the
# init) and the boot under qemu. Sourced by lib.sh.

# The kernel modules the guest loads, dependencies first; those the kernel
# has built in (6.12's virtio) are left out.
af_guest_modules() {
	# The lock-checked kernel has them all built in.
	[ -n "$AF_KERNEL_IMAGE" ] && return 0
	local dir=$AF_KROOT/lib/modules/$AF_KREL
	local wanted="bridge veth virtio_pci virtio_console"
	awk -v wanted="$wanted" '
		FILENAME ~ /modules\.builtin$/ { n = split($1, parts, "/"); name = parts[n]; sub(/\.ko$/, "", name); builtin[name] = 1; next }
		{ sub(":", "", $1); deps[$1] = ""; for (i = 2; i <= NF; i++) deps[$1] = deps[$1] " " $i
		  n = split($1, parts, "/"); name = parts[n]; sub(/\.ko.*$/, "", name); path[name] = $1 }
		function visit(p,   list, k, i) {
			if (p in seen) return
			seen[p] = 1
			k = split(deps[p], list, " ")
			for (i = k; i >= 1; i--) visit(list[i])
			print p
		}
		END { n = split(wanted, w, " "); for (i = 1; i <= n; i++) {
			if (w[i] in builtin) continue
			if (!(w[i] in path)) { print "missing module " w[i] > "/dev/stderr"; exit 1 }
			visit(path[w[i]]) } }' "$dir/modules.builtin" "$dir/modules.dep"
}

# af_copy_module KERNEL-MODULE DIR: copies it into DIR as NAME.ko, decompressed
# (busybox insmod reads no .ko.xz); prints NAME.ko.
af_copy_module() {
	local name
	name=$(basename "$1")
	case $name in
	*.ko) cp "$1" "$2/$name" ;;
	*.ko.xz) name=${name%.xz}; xz -dc "$1" >"$2/$name" ;;
	*) af_die "cannot load $name in the guest" ;;
	esac
	printf '%s\n' "$name"
}

# Sets AF_INITRD: busybox, the kernel's modules, arp_filter.ko, the runner, the init.
af_initramfs() {
	local bbver key out stage deb m
	bbver=$(af_busybox_version)
	key=$( { echo "$AF_KPKG $AF_KREL $AF_ARCH $bbver"; sha256sum "$AF_KO" "$AF_RUNNER" "$AF_ROOT/tests/vm/guest-init" | cut -d' ' -f1; } | af_sha)
	out=$AF_CACHE/initramfs/$AF_ARCH-$key.cpio.gz
	AF_INITRD=$out
	[ -f "$out" ] && return 0
	af_lock "$out"
	if [ -f "$out" ]; then af_unlock; return 0; fi
	af_say "making the initramfs for $AF_ARCH"
	stage=$(mktemp -d)
	deb=$(af_download "busybox-static:$AF_DEB_ARCH" "$bbver") || exit 1
	mkdir -p "$stage/bb"
	dpkg-deb -x "$deb" "$stage/bb"
	mkdir -p "$stage/root/bin" "$stage/root/lib/modules" "$stage/root/proc" "$stage/root/sys" \
		"$stage/root/dev" "$stage/root/tmp" "$stage/root/scripts" "$stage/root/etc"
	cp "$stage/bb/bin/busybox" "$stage/root/bin/busybox"
	cp "$AF_RUNNER" "$stage/root/bin/arpfilter-scenario"
	cp "$AF_KO" "$stage/root/lib/modules/arp_filter.ko"
	cp "$AF_ROOT/tests/vm/guest-init" "$stage/root/init"
	chmod 755 "$stage/root/init" "$stage/root/bin/"*
	echo 'root:x:0:0:root:/root:/bin/sh' >"$stage/root/etc/passwd"
	echo 'nobody:x:65534:65534:nobody:/:/bin/sh' >>"$stage/root/etc/passwd"
	printf 'root:x:0:\nnogroup:x:65534:\n' >"$stage/root/etc/group"
	: >"$stage/root/lib/modules/load-order"
	for m in $(af_guest_modules) ; do
		af_copy_module "$AF_KROOT/lib/modules/$AF_KREL/$m" "$stage/root/lib/modules" >>"$stage/root/lib/modules/load-order"
	done
	mkdir -p "$AF_CACHE/initramfs"
	(cd "$stage/root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$out.tmp.$$"
	mv "$out.tmp.$$" "$out"
	rm -rf "$stage"
	af_unlock
}

# A slow serial console (ARP_FILTER_SERIAL_RATE=BYTES_PER_S, used by af_boot
# only): sets AF_SERIAL_PACER, the reader that drains qemu's serial socket at
# that rate (tests/vm/serial-pacer.c), built for the host once and cached.
af_serial_pacer() {
	local src=$AF_ROOT/tests/vm/serial-pacer.c key
	key=$( { af_hash_files "$src"; gcc --version | head -n 1; } | af_sha)
	AF_SERIAL_PACER=$AF_CACHE/serial-pacer/serial-pacer-$key
	[ -x "$AF_SERIAL_PACER" ] && return 0
	af_need_tool gcc gcc
	mkdir -p "$AF_CACHE/serial-pacer"
	gcc -O2 -Wall -Wextra -Werror -o "$AF_SERIAL_PACER.tmp.$$" "$src" || af_die "building the serial pacer failed"
	mv "$AF_SERIAL_PACER.tmp.$$" "$AF_SERIAL_PACER"
}

# af_boot WORKDIR SCRIPT...: boots the VM with the scripts; leaves
# WORKDIR/out.log (the transcripts) and WORKDIR/console.log (the kernel log).
# Returns non-zero when qemu failed or timed out.
af_boot() {
	local work=$1 i=0 s name stage timeout per
	shift
	stage=$work/scripts-stage
	rm -rf "$stage"
	mkdir -p "$stage/scripts"
	: >"$stage/scripts/list"
	for s in "$@"; do
		i=$((i + 1))
		name=$(printf '%04d' $i)
		case $s in
		*.sh) name=$name.sh; cp "$s" "$stage/scripts/$name"; chmod 755 "$stage/scripts/$name" ;;
		*) cp "$s" "$stage/scripts/$name" ;;
		esac
		echo "$name" >>"$stage/scripts/list"
	done
	per=${ARP_FILTER_VM_SCRIPT_TIMEOUT:-120}
	echo "$per" >"$stage/scripts/timeout"
	# Extra options of the runner (such as --echo), word-split in the guest.
	printf '%s\n' "${AF_RUNNER_ARGS:-}" >"$stage/scripts/runner-args"
	(cd "$stage" && find scripts | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$work/scripts.cpio.gz"
	# Extra archives (AF_EXTRA_INITRD, paths) are unpacked after the base one.
	# shellcheck disable=SC2086
	cat "$AF_INITRD" ${AF_EXTRA_INITRD:-} "$work/scripts.cpio.gz" >"$work/initrd.img"

	local kernel=${AF_KERNEL_IMAGE:-$AF_KROOT/boot/vmlinuz-$AF_KREL}
	local accel="-accel tcg" cpu=""
	local machine bus=pci
	if [ "$AF_ARCH" = x86_64 ]; then
		machine="-M pc"
		if [ -n "${ARP_FILTER_KVM:-}" ]; then accel="-accel kvm"; cpu="-cpu host"; fi
	else
		machine="-M virt"
		cpu="-cpu cortex-a57"
		# 4.1 arm64 has no driver for -M virt's PCI host: virtio on MMIO.
		case $AF_KERNEL_KIND in 4.1*) bus=device ;; esac
	fi
	timeout=${ARP_FILTER_VM_TIMEOUT:-$((180 + 3 * $#))}
	# ARP_FILTER_SERIAL_RATE: the serial console (8250 or PL011) a unix socket
	# that qemu serves and af_serial_pacer's reader drains at that rate, so
	# that the guest's console driver waits for the line; console.log still
	# gets every byte. Unset: qemu writes the console to the file directly.
	local serial="file:$work/console.log" rate=${ARP_FILTER_SERIAL_RATE:-} pacer=
	if [ -n "$rate" ]; then
		case $rate in *[!0-9]* | 0*) af_die "ARP_FILTER_SERIAL_RATE is a number of bytes per second, not '$rate'" ;; esac
		af_serial_pacer
		serial="unix:$work/serial.sock,server=on,wait=on"
	fi
	local attempt rc
	for attempt in 1 2; do
		: >"$work/out.log"
		: >"$work/console.log"
		af_say "booting $AF_ARCH ($AF_KREL${ARP_FILTER_APPEND:+, $ARP_FILTER_APPEND}${rate:+, serial console at $rate bytes/s}) with $# script(s), timeout ${timeout}s"
		if [ -n "$rate" ]; then
			rm -f "$work/serial.sock"
			"$AF_SERIAL_PACER" "$work/serial.sock" "$rate" "$work/console.log" &
			pacer=$!
		fi
		# shellcheck disable=SC2086
		# AF_QEMU_SMP and AF_QEMU_OPTS: the cost benchmark's one vCPU, icount and plugin.
		timeout -s KILL "$timeout" "$AF_QEMU" $machine $accel $cpu -smp "${AF_QEMU_SMP:-2}" -m 1G ${AF_QEMU_OPTS:-} \
			-nographic -no-reboot -nic none -monitor none \
			-kernel "$kernel" -initrd "$work/initrd.img" \
			-append "console=$AF_CONSOLE loglevel=7 panic=-1 rdinit=/init${ARP_FILTER_APPEND:+ $ARP_FILTER_APPEND}" \
			-serial "$serial" \
			-device virtio-serial-$bus -chardev "file,id=out,path=$work/out.log" \
			-device virtconsole,chardev=out -device virtio-rng-$bus \
			</dev/null >"$work/qemu.log" 2>&1
		rc=$?
		# The pacer ends at the socket's close, once it has read the rest.
		if [ -n "$pacer" ]; then
			[ $rc -eq 0 ] || kill "$pacer" 2>/dev/null
			wait "$pacer"
			pacer=
		fi
		if [ $rc -eq 137 ]; then
			af_say "the VM did not finish within ${timeout}s"
			return 1
		fi
		if [ $rc -ne 0 ]; then
			cat "$work/qemu.log" >&2
			af_say "qemu exited with $rc"
			return 1
		fi
		# The guest says on its serial console that it ran every script; if
		# the virtio console then holds less than all of it, the transport
		# lost the transcripts, not the module: keep the evidence, boot again.
		if grep -aq 'guest: finished' "$work/console.log" && ! tr -d '\r' <"$work/out.log" | grep -q '^@@DONE'; then
			af_say "the guest ran to the end but its console output is incomplete ($(wc -c <"$work/out.log") bytes, $(grep -c '^@@END ' "$work/out.log") of $# scripts)"
			grep -ao 'guest: .*' "$work/console.log" >&2
			[ $attempt -eq 2 ] && return 1
			af_say "booting once more; the lost output is kept as out.lost.log"
			mv "$work/out.log" "$work/out.lost.log"
			mv "$work/console.log" "$work/console.lost.log"
			continue
		fi
		return 0
	done
}
