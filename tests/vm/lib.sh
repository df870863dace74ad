# Shared by tools/arpfilter-vm and the VM tests: fetches Debian's kernel for an
# architecture, builds arp_filter.ko against it and the static scenario
# runner, makes the initramfs and boots it under qemu. Everything built is
# cached under $AF_CACHE, keyed on its inputs. Source it with AF_ROOT set to
# the repository. Progress goes to stderr.

AF_CACHE=${ARP_FILTER_CACHE:-/var/cache/arp_filter}

af_say() { printf '%s\n' "arpfilter-vm: $*" >&2; }
af_die() { af_say "$*"; exit 1; }

# Quiet unless it fails: then its output goes to stderr.
af_run_logged() {
	local log
	log=$(mktemp)
	if "$@" >"$log" 2>&1; then
		rm -f "$log"
		return 0
	fi
	cat "$log" >&2
	rm -f "$log"
	return 1
}

af_apt_updated=
af_apt_update() {
	[ -n "$af_apt_updated" ] && return 0
	af_say "apt-get update"
	af_run_logged apt-get update || af_die "apt-get update failed"
	af_apt_updated=1
}

af_need_tool() { # af_need_tool COMMAND PACKAGE
	command -v "$1" >/dev/null 2>&1 && return 0
	af_apt_update
	af_say "installing $2"
	DEBIAN_FRONTEND=noninteractive af_run_logged apt-get install -y --no-install-recommends "$2" ||
		af_die "cannot install $2"
}

af_sha() { sha256sum | cut -c1-16; }

# Hash of files' names and contents.
af_hash_files() {
	local f
	for f in "$@"; do
		printf '%s\n' "${f#"$AF_ROOT"/}"
		cat "$f"
	done | af_sha
}

# The kernel the tests boot: Debian's, the version of the host's linux-headers-amd64.
af_kernel_versions() {
	if ! dpkg-query -W -f='${Status}' linux-headers-amd64 2>/dev/null | grep -q 'install ok installed'; then
		af_apt_update
		af_say "installing linux-headers-amd64"
		DEBIAN_FRONTEND=noninteractive af_run_logged apt-get install -y linux-headers-amd64 ||
			af_die "cannot install linux-headers-amd64"
	fi
	local dep
	dep=$(dpkg-query -W -f='${Depends}' linux-headers-amd64)
	# "linux-headers-6.1.0-59-amd64 (= 6.1.195-1)"
	AF_KABI=$(printf '%s' "$dep" | sed -n 's/^linux-headers-\([0-9][^ ]*\)-amd64 .*/\1/p')
	AF_KPKG=$(printf '%s' "$dep" | sed -n 's/.*(= \([^)]*\)).*/\1/p')
	[ -n "$AF_KABI" ] && [ -n "$AF_KPKG" ] || af_die "cannot tell the kernel version from: $dep"
}

# af_built_kernel BUILD-COMMAND...: a kernel built from source by a command
# that prints KERNEL=<image> and KDIR=<build tree>.
af_built_kernel() {
	local built
	built=$("$@") || af_die "$1 failed"
	AF_KERNEL_IMAGE=$(printf '%s\n' "$built" | sed -n 's/^KERNEL=//p')
	AF_BUILT_KDIR=$(printf '%s\n' "$built" | sed -n 's/^KDIR=//p')
	AF_BUILT_CROSS=$(printf '%s\n' "$built" | sed -n 's/^CROSS_COMPILE=//p')
	[ -f "$AF_KERNEL_IMAGE" ] && [ -f "$AF_BUILT_KDIR/include/config/kernel.release" ] ||
		af_die "$1 printed no kernel"
	AF_KREL=$(cat "$AF_BUILT_KDIR/include/config/kernel.release")
	# The build tree's name holds its cache key.
	AF_KPKG="$AF_KREL+$(basename "$(dirname "$AF_BUILT_KDIR")")"
}

# Debian's newest 6.12 (bookworm's security archive) whose headers the
# archive has: the signed image can lag behind them, the unsigned one is the
# same build.
af_kernel_versions_612() {
	local name
	name=$(apt-cache pkgnames linux-headers-6.12. | grep -E '^linux-headers-6\.12\.[0-9]+\+deb[0-9]+-amd64$' | sort -V | tail -n 1)
	if [ -z "$name" ]; then
		af_apt_update
		name=$(apt-cache pkgnames linux-headers-6.12. | grep -E '^linux-headers-6\.12\.[0-9]+\+deb[0-9]+-amd64$' | sort -V | tail -n 1)
	fi
	[ -n "$name" ] || af_die "the package archive has no linux-headers-6.12.*-amd64"
	AF_KABI=${name#linux-headers-}
	AF_KABI=${AF_KABI%-amd64}
	AF_KPKG=$(af_candidate "$name")
	AF_IMAGE_PKG=linux-image-$AF_KABI-amd64
	[ "$(af_candidate "$AF_IMAGE_PKG")" = "$AF_KPKG" ] || AF_IMAGE_PKG=$AF_IMAGE_PKG-unsigned
	AF_KBUILD_PKG=linux-kbuild-$AF_KABI
}

# The kernels --kernel / ARP_FILTER_KERNEL chooses from; each is one case of
# af_arch_setup.
AF_KERNELS="debian debian-6.12 rt debug kcsan 4.1 4.1-gcc5"

af_arch_setup() { # af_arch_setup x86_64|arm64
	AF_ARCH=$1
	case $AF_ARCH in
	x86_64)
		AF_DEB_ARCH=amd64
		AF_QEMU=qemu-system-x86_64
		AF_QEMU_PKG=qemu-system-x86
		AF_CONSOLE=ttyS0
		AF_MAKE_ARCH=
		AF_CXX=g++
		;;
	arm64)
		AF_DEB_ARCH=arm64
		AF_QEMU=qemu-system-aarch64
		AF_QEMU_PKG=qemu-system-arm
		AF_CONSOLE=ttyAMA0
		AF_MAKE_ARCH="ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-"
		AF_CXX=aarch64-linux-gnu-g++
		;;
	*) af_die "unknown architecture $AF_ARCH (x86_64 or arm64)" ;;
	esac
	AF_KERNEL_KIND=${ARP_FILTER_KERNEL:-debian}
	# Debian's kernels: af_kernel unpacks the image package and, unless the
	# build tree is the host's (AF_HEADER_PKGS empty), the headers and their
	# kbuild tools. Kernels built from source (debug, 4.1) set AF_KERNEL_IMAGE
	# and AF_KREL, and have everything the tests need built in.
	AF_KFLAVOUR=$AF_DEB_ARCH
	AF_KREL= AF_IMAGE_PKG= AF_HEADER_PKGS= AF_KBUILD_PKG=linux-kbuild-6.1
	AF_KERNEL_IMAGE=
	# The compiler of the module, where it is not the runner's ($AF_CXX).
	AF_MODULE_CXX=
	case $AF_KERNEL_KIND in
	debian)
		af_kernel_versions
		[ "$AF_ARCH" = arm64 ] && AF_HEADER_PKGS="linux-headers-$AF_KABI-arm64 linux-headers-$AF_KABI-common"
		;;
	debian-6.12)
		[ "$AF_ARCH" = x86_64 ] || af_die "the 6.12 kernel is x86_64 only"
		af_kernel_versions_612
		AF_HEADER_PKGS="linux-headers-$AF_KABI-amd64 linux-headers-$AF_KABI-common"
		;;
	rt)
		# PREEMPT_RT: its rwlocks sleep, and its build tree is its own.
		[ "$AF_ARCH" = x86_64 ] || af_die "the PREEMPT_RT kernel is x86_64 only"
		af_kernel_versions
		AF_KFLAVOUR=rt-amd64
		AF_HEADER_PKGS="linux-headers-$AF_KABI-rt-amd64 linux-headers-$AF_KABI-common-rt"
		;;
	debug)
		# The lock-checked 6.1 of tests/vm/debug-kernel (lockdep, KASAN).
		[ "$AF_ARCH" = x86_64 ] || af_die "the lock-checked kernel is x86_64 only"
		af_built_kernel "$AF_ROOT/tests/vm/debug-kernel/build"
		;;
	kcsan)
		# The same 6.1 with KCSAN instead, instrumenting the module only.
		[ "$AF_ARCH" = x86_64 ] || af_die "the KCSAN kernel is x86_64 only"
		af_built_kernel "$AF_ROOT/tests/vm/debug-kernel/build" --kcsan
		;;
	# Linux 4.1 itself, the target (arm64) and its x86_64 twin, with lock
	# checking (tests/vm/kernel-4.1).
	4.1) af_built_kernel "$AF_ROOT/tests/vm/kernel-4.1/build" --arch "$AF_ARCH" ;;
	# Linux 4.1 arm64 as a device ships it: no lock checking, built by GCC
	# 5.4 from a directory named after it, by absolute path; the module by
	# the same compiler.
	4.1-gcc5)
		[ "$AF_ARCH" = arm64 ] || af_die "the shipped 4.1 kernel is arm64 only"
		af_built_kernel "$AF_ROOT/tests/vm/kernel-4.1/build" --arch arm64 --shipped
		AF_MAKE_ARCH="ARCH=arm64 CROSS_COMPILE=$AF_BUILT_CROSS"
		AF_MODULE_CXX=${AF_BUILT_CROSS}g++
		;;
	*) af_die "unknown kernel $AF_KERNEL_KIND (ARP_FILTER_KERNEL: one of $AF_KERNELS)" ;;
	esac
	: "${AF_KREL:=$AF_KABI-$AF_KFLAVOUR}"
	: "${AF_IMAGE_PKG:=linux-image-$AF_KREL}"
	AF_KROOT=$AF_CACHE/kernel/$AF_KREL-$AF_KPKG
}

# apt-get download into the cache, once per package version; prints the .deb's path.
af_download() { # af_download NAME[:ARCH] VERSION
	local dir file
	dir=$AF_CACHE/debs/$(printf '%s' "$1=$2" | tr ':/' '__')
	file=$(ls "$dir"/*.deb 2>/dev/null | head -n 1)
	if [ -z "$file" ]; then
		mkdir -p "$dir"
		af_say "apt-get download $1=$2"
		if ! (cd "$dir" && af_run_logged apt-get download "$1=$2"); then
			af_apt_update
			(cd "$dir" && af_run_logged apt-get download "$1=$2") || af_die "cannot download $1=$2"
		fi
		file=$(ls "$dir"/*.deb | head -n 1)
	fi
	printf '%s\n' "$file"
}

af_candidate() { # version apt would take for NAME[:ARCH]
	apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p'
}

af_busybox_version() {
	local v
	v=$(af_candidate "busybox-static:$AF_DEB_ARCH")
	if [ -z "$v" ] || [ "$v" = "(none)" ]; then
		af_apt_update
		v=$(af_candidate "busybox-static:$AF_DEB_ARCH")
	fi
	[ -n "$v" ] && [ "$v" != "(none)" ] || af_die "no busybox-static for $AF_DEB_ARCH"
	printf '%s\n' "$v"
}

af_foreign_arch() {
	[ "$AF_DEB_ARCH" = "$(dpkg --print-architecture)" ] && return 0
	if ! dpkg --print-foreign-architectures | grep -qx "$AF_DEB_ARCH"; then
		af_say "dpkg --add-architecture $AF_DEB_ARCH"
		dpkg --add-architecture "$AF_DEB_ARCH"
		af_apt_updated=
		af_apt_update
	fi
}

# The unpacked kernel (and, unless the host has it, its build tree), never
# installed here.
af_kernel() {
	af_need_tool "$AF_QEMU" "$AF_QEMU_PKG"
	af_need_tool depmod kmod
	af_need_tool cpio cpio
	af_need_tool xz xz-utils
	if [ "$AF_ARCH" = arm64 ]; then
		af_need_tool aarch64-linux-gnu-gcc gcc-aarch64-linux-gnu
		af_need_tool aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
	fi
	af_foreign_arch
	[ -n "$AF_KERNEL_IMAGE" ] && return 0
	[ -f "$AF_KROOT/.done" ] && return 0
	local tmp deb p
	tmp=$AF_KROOT.tmp.$$
	rm -rf "$tmp"
	mkdir -p "$tmp"
	deb=$(af_download "$AF_IMAGE_PKG:$AF_DEB_ARCH" "$AF_KPKG") || exit 1
	af_say "unpacking $(basename "$deb")"
	dpkg-deb -x "$deb" "$tmp"
	if [ -n "$AF_HEADER_PKGS" ]; then
		# The headers' kbuild tools run here: the host's architecture.
		for p in $AF_HEADER_PKGS "$AF_KBUILD_PKG:$(dpkg --print-architecture)"; do
			deb=$(af_download "$p" "$AF_KPKG") || exit 1
			dpkg-deb -x "$deb" "$tmp"
		done
		sed -i "s|^include /usr/src/|include $AF_KROOT/usr/src/|" \
			"$tmp/usr/src/linux-headers-$AF_KREL/Makefile"
	fi
	depmod -b "$tmp" "$AF_KREL" || af_die "depmod failed"
	rm -rf "$AF_KROOT"
	mv "$tmp" "$AF_KROOT"
	touch "$AF_KROOT/.done"
}

af_kdir() {
	if [ -n "$AF_KERNEL_IMAGE" ]; then
		printf '%s\n' "$AF_BUILT_KDIR"
	elif [ -z "$AF_HEADER_PKGS" ]; then
		printf '%s\n' "/usr/src/linux-headers-$AF_KREL"
	else
		printf '%s\n' "$AF_KROOT/usr/src/linux-headers-$AF_KREL"
	fi
}

af_module_sources() {
	find "$AF_ROOT/table" "$AF_ROOT/control" "$AF_ROOT/hook" "$AF_ROOT/stats" "$AF_ROOT/module" \
		-type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort
	for f in Kbuild Makefile glue.c check-core.sh check-licence.sh; do printf '%s\n' "$AF_ROOT/platform/linux/$f"; done
}

# Sets AF_KO: arp_filter.ko built in a copy of the sources. With
# ARP_FILTER_SHIPPED_PATHS=1, built with the paths of a module without a
# licence (AF_SHIPPED_PATHS=1: the static per-CPU area, no GPL-only allocator)
# on a kernel where it declares one: the checkers' kernels run them so.
af_module() {
	local key dir kdir tmp shipped=
	kdir=$(af_kdir)
	[ "${ARP_FILTER_SHIPPED_PATHS:-}" = 1 ] && shipped="AF_SHIPPED_PATHS=1"
	# shellcheck disable=SC2046
	key=$( { af_hash_files $(af_module_sources); echo "$AF_KPKG $AF_KREL $AF_ARCH $shipped"; \
		"${AF_MODULE_CXX:-$AF_CXX}" --version | head -n 1; } | af_sha)
	dir=$AF_CACHE/module/$AF_ARCH-$key
	AF_KO=$dir/src/platform/linux/arp_filter.ko
	[ -f "$AF_KO" ] && return 0
	# A build tree with vmlinux makes BTF for modules, with pahole.
	[ -f "$kdir/vmlinux" ] && af_need_tool pahole dwarves
	af_say "building arp_filter.ko for $AF_ARCH ($AF_KREL)${shipped:+ with $shipped}"
	# Built aside and renamed: another run may build the same key meanwhile.
	tmp=$dir.tmp.$$
	rm -rf "$tmp"
	mkdir -p "$tmp/src/platform/linux"
	cp -r "$AF_ROOT/table" "$AF_ROOT/control" "$AF_ROOT/hook" "$AF_ROOT/stats" "$AF_ROOT/module" "$tmp/src/"
	cp "$AF_ROOT/platform/linux/Kbuild" "$AF_ROOT/platform/linux/Makefile" \
		"$AF_ROOT/platform/linux/glue.c" "$AF_ROOT/platform/linux/check-core.sh" \
		"$AF_ROOT/platform/linux/check-licence.sh" "$tmp/src/platform/linux/"
	# Warnings are errors here. A module without a licence (4.1 without lock
	# checking) gets modpost's one warning about it, which nothing can silence.
	# shellcheck disable=SC2086
	if ! make -C "$tmp/src/platform/linux" KDIR="$kdir" $AF_MAKE_ARCH AF_WERROR=1 $shipped >"$tmp/build.log" 2>&1 ||
		grep -v -e 'missing MODULE_LICENSE()' "$tmp/build.log" | grep -qi 'warning'; then
		cat "$tmp/build.log" >&2
		rm -rf "$tmp"
		af_die "building arp_filter.ko failed"
	fi
	# The build checks the objects it compiles; the .ko holds kbuild's own
	# arp_filter.mod.o too. (Constructors are the sanitizer's where the kernel
	# runs them: see check-core.sh.)
	local bad forbidden='init_array|fini_array|ctors|dtors|eh_frame|gcc_except_table'
	grep -Eq '^CONFIG_(CONSTRUCTORS|KCSAN)=y' "$kdir/.config" && forbidden='eh_frame|gcc_except_table'
	bad=$(objdump -h "$tmp/src/platform/linux/arp_filter.ko" | awk -v re="^[.]($forbidden)" '$2 ~ re { print $2 }')
	if [ -n "$bad" ]; then
		rm -rf "$tmp"
		af_die "arp_filter.ko has sections a kernel module cannot have:" $bad
	fi
	# The shipped paths use none of the allocator's GPL-only exports.
	if [ -n "$shipped" ] && nm -u "$tmp/src/platform/linux/arp_filter.ko" | grep -q -w -e __alloc_percpu -e free_percpu; then
		rm -rf "$tmp"
		af_die "arp_filter.ko built with $shipped still uses the per-CPU allocator"
	fi
	[ -f "$AF_KO" ] || rm -rf "$dir"
	mv -T "$tmp" "$dir" 2>/dev/null || rm -rf "$tmp"
}

# Sets AF_RUNNER: the static scenario runner.
af_runner() {
	local key dir build
	# shellcheck disable=SC2046
	key=$( { af_hash_files "$AF_ROOT/CMakeLists.txt" $(find "$AF_ROOT/tools/scenario" "$AF_ROOT/tools/guest" -type f | LC_ALL=C sort); \
		echo "$AF_ARCH"; "$AF_CXX" --version | head -n 1; } | af_sha)
	dir=$AF_CACHE/runner/$AF_ARCH-$key
	AF_RUNNER=$dir/arpfilter-scenario
	[ -x "$AF_RUNNER" ] && return 0
	af_need_tool cmake cmake
	af_say "building the static scenario runner for $AF_ARCH"
	build=$AF_CACHE/runner-build/$AF_ARCH-$key
	rm -rf "$build"
	local args=""
	[ "$AF_ARCH" = arm64 ] && args="-DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64"
	# shellcheck disable=SC2086
	af_run_logged cmake -S "$AF_ROOT" -B "$build" -DARP_FILTER_SIM=OFF -DCMAKE_BUILD_TYPE=Release $args ||
		af_die "configuring the runner failed"
	af_run_logged cmake --build "$build" --target arpfilter-scenario-static -j "$(nproc)" ||
		af_die "building the runner failed"
	mkdir -p "$dir"
	cp "$build/arpfilter-scenario-static" "$AF_RUNNER.tmp.$$"
	mv "$AF_RUNNER.tmp.$$" "$AF_RUNNER"
	rm -rf "$build"
}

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
}

af_prepare() { # af_prepare ARCH: everything a boot needs
	af_arch_setup "$1"
	af_kernel
	af_module
	af_runner
	af_initramfs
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
	local attempt rc
	for attempt in 1 2; do
		: >"$work/out.log"
		: >"$work/console.log"
		af_say "booting $AF_ARCH ($AF_KREL${ARP_FILTER_APPEND:+, $ARP_FILTER_APPEND}) with $# script(s), timeout ${timeout}s"
		# shellcheck disable=SC2086
		# AF_QEMU_SMP and AF_QEMU_OPTS: the cost benchmark's one vCPU, icount and plugin.
		timeout -s KILL "$timeout" "$AF_QEMU" $machine $accel $cpu -smp "${AF_QEMU_SMP:-2}" -m 1G ${AF_QEMU_OPTS:-} \
			-nographic -no-reboot -nic none -monitor none \
			-kernel "$kernel" -initrd "$work/initrd.img" \
			-append "console=$AF_CONSOLE loglevel=7 panic=-1 rdinit=/init${ARP_FILTER_APPEND:+ $ARP_FILTER_APPEND}" \
			-serial "file:$work/console.log" \
			-device virtio-serial-$bus -chardev "file,id=out,path=$work/out.log" \
			-device virtconsole,chardev=out -device virtio-rng-$bus \
			</dev/null >"$work/qemu.log" 2>&1
		rc=$?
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
		printf '%s\n' "$transcript" | grep -q "^$name: [0-9]* passed, 0 failed\$" || status=1
	done
	trouble=$(af_kernel_trouble "$work/console.log")
	if [ -n "$trouble" ]; then
		af_say "the kernel log shows trouble:"
		printf '%s\n' "$trouble" | head -n 40 >&2
		status=1
	fi
	return $status
}

# af_static_program DIR NAME SOURCES...: a static C++ program for the guest
# ($AF_CXX, after af_prepare), cached under DIR keyed on its sources and the
# compiler; prints its path.
af_static_program() {
	local dir=$1 name=$2 key bin
	shift 2
	key=$( { af_hash_files "$@" "$AF_ROOT"/tools/guest/*.h; "$AF_CXX" --version | head -n 1; } | af_sha)
	bin=$AF_CACHE/$dir/$AF_ARCH-$key/$name
	if [ ! -x "$bin" ]; then
		af_say "building $name for $AF_ARCH"
		mkdir -p "$(dirname "$bin")"
		"$AF_CXX" -std=c++17 -static -O2 -Wall -Wextra -Werror -I "$AF_ROOT" -o "$bin.tmp.$$" "$@" ||
			af_die "building $name failed"
		mv "$bin.tmp.$$" "$bin"
	fi
	printf '%s\n' "$bin"
}

# af_arpfilterctl: the tool built for the guest by af_static_program.
af_arpfilterctl() {
	af_static_program ctl arpfilterctl "$AF_ROOT"/ctl/*.cpp
}

# af_tools_archive FILE...: sets AF_TOOLS_CPIO, a cpio archive to unpack over
# the initramfs with each FILE at its own path: programs of the host with the
# libraries ldd names, and data files or directories as they are (the host's
# programs run in an x86_64 guest only). Cached, keyed on the files' contents.
af_tools_archive() {
	local files f key stage
	files=$(for f in "$@"; do
		if [ -d "$f" ]; then
			find "$f" -type f
		else
			printf '%s\n' "$f"
			ldd "$f" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
		fi
	done | LC_ALL=C sort -u)
	[ -n "$files" ] || af_die "af_tools_archive: no files"
	# shellcheck disable=SC2086
	key=$(for f in $files; do printf '%s ' "$f"; sha256sum "$(readlink -f "$f")" | cut -d' ' -f1; done | af_sha)
	AF_TOOLS_CPIO=$AF_CACHE/tools/$key.cpio.gz
	[ -f "$AF_TOOLS_CPIO" ] && return 0
	stage=$(mktemp -d)
	# The archive's "." is the guest's root: as open as a root directory is.
	chmod 755 "$stage"
	for f in $files; do
		mkdir -p "$stage$(dirname "$f")"
		cp -L "$f" "$stage$f" || af_die "af_tools_archive: cannot copy $f"
	done
	mkdir -p "$AF_CACHE/tools"
	(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$AF_TOOLS_CPIO.tmp.$$" ||
		af_die "af_tools_archive: cpio failed"
	mv "$AF_TOOLS_CPIO.tmp.$$" "$AF_TOOLS_CPIO"
	rm -rf "$stage"
}

# af_guest_tools_archive PROGRAM...: af_tools_archive for the guest's
# architecture (after af_prepare). For a foreign one, the Debian packages of
# each host PROGRAM and of the libraries ldd names are downloaded for
# $AF_DEB_ARCH (the version apt takes: binary rebuilds differ by architecture)
# and unpacked whole (less their docs).
af_guest_tools_archive() {
	local files pkgs p v stage deb
	if [ "$AF_DEB_ARCH" = "$(dpkg --print-architecture)" ]; then
		af_tools_archive "$@"
		return
	fi
	files=$(for p in "$@"; do
		printf '%s\n' "$p"
		ldd "$p" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
	done)
	pkgs=$(for p in $files; do
		{ dpkg -S "$p" 2>/dev/null || dpkg -S "$(readlink -f "$p")" 2>/dev/null; } | head -n 1 | cut -d: -f1
	done | LC_ALL=C sort -u)
	[ -n "$pkgs" ] || af_die "af_guest_tools_archive: no packages for $*"
	af_foreign_arch
	local versions
	versions=$(for p in $pkgs; do printf '%s=%s\n' "$p" "$(af_candidate "$p:$AF_DEB_ARCH")"; done)
	AF_TOOLS_CPIO=$AF_CACHE/tools/$AF_DEB_ARCH-$( { echo "$versions"; echo "$AF_DEB_ARCH"; } | af_sha).cpio.gz
	[ -f "$AF_TOOLS_CPIO" ] && return 0
	stage=$(mktemp -d)
	chmod 755 "$stage"
	for p in $versions; do
		v=${p#*=}
		p=${p%%=*}
		case $v in "" | "(none)") af_die "af_guest_tools_archive: no $p for $AF_DEB_ARCH" ;; esac
		deb=$(af_download "$p:$AF_DEB_ARCH" "$v") || exit 1
		dpkg-deb -x "$deb" "$stage" || af_die "af_guest_tools_archive: cannot unpack $deb"
	done
	rm -rf "$stage/usr/share/doc" "$stage/usr/share/man" "$stage/usr/share/locale" "$stage/usr/share/lintian"
	mkdir -p "$AF_CACHE/tools"
	(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$AF_TOOLS_CPIO.tmp.$$" ||
		af_die "af_guest_tools_archive: cpio failed"
	mv "$AF_TOOLS_CPIO.tmp.$$" "$AF_TOOLS_CPIO"
	rm -rf "$stage"
}
