# The kernels: the choice of --kernel / ARP_FILTER_KERNEL for an architecture,
# Debian's unpacked or one built from source, and its build tree. Sourced by
# lib.sh.

# The kernel the tests boot: Debian's, the version of the host's linux-headers-amd64.
af_kernel_versions() {
	"$AF_ROOT/tools/lib/apt-run" install linux-headers-amd64 ||
		af_die "installing linux-headers-amd64 failed: the guests boot the kernel of its version"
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
	# One unpacker at a time: removing the entry in place would pull it from
	# under a run that uses it.
	af_lock "$AF_KROOT"
	if [ -f "$AF_KROOT/.done" ]; then af_unlock; return 0; fi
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
	touch "$tmp/.done"
	rm -rf "$AF_KROOT"
	mv -T "$tmp" "$AF_KROOT"
	af_unlock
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
