# The Debian 12 root the package tests boot (systemd/run, ansible/run), one
# image for both: systemd as init, apt and the kernel's headers installed,
# what the packages depend on downloaded into apt's cache but not installed,
# so that an install in the VM (which reaches no mirror) takes only what they
# declare; and for the Ansible role's test, openssh-server, python3 and
# prometheus-node-exporter. Made with mmdebstrap from the mirror apt uses,
# cached outside the clone keyed on its inputs (debian/control's relations
# among them), booted as the initramfs itself. Sourced after tests/vm/lib.sh.

# The kernel's modules the module and the tests need, with their dependencies:
# the bridge, veth, and virtio's PCI network card for a forwarded ssh port.
af_root_modules='/(bridge|stp|llc|veth|virtio|virtio_ring|virtio_pci|virtio_pci_legacy_dev|virtio_pci_modern_dev|virtio_net|net_failover|failover)\.ko'

# af_debian12_root DKMS_DEB CTL_DEB WORK: sets AF_ROOT_CPIO, after
# af_arch_setup x86_64 and af_kernel; WORK is a scratch directory.
af_debian12_root() {
	local dkms_deb=$1 ctl_deb=$2 work=$3 sources relations key root m mods f
	af_need_tool mmdebstrap mmdebstrap
	sources=/etc/apt/sources.list.d/debian.sources
	[ -f "$sources" ] || sources=/etc/apt/sources.list
	# What the downloads are resolved from: the packages' relations, not their code.
	relations=$(for f in "$dkms_deb" "$ctl_deb"; do dpkg-deb -f "$f" Package Depends Pre-Depends; done)
	key=$( { echo "$AF_KREL $AF_KPKG"; mmdebstrap --version; cat "$sources"; printf '%s\n' "$relations"; \
		cat "$AF_ROOT/tests/packages/lib/debian12-root.sh"; } | af_sha)
	AF_ROOT_CPIO=$AF_CACHE/systemd-root/$key.cpio
	[ -f "$AF_ROOT_CPIO" ] && return 0
	printf 'debian12-root: making the Debian 12 root with mmdebstrap (a minute or two)\n' >&2
	root=$work/root
	mkdir -p "$work/pkgs"
	cp "$dkms_deb" "$ctl_deb" "$work/pkgs/"
	mods=$(awk '{ sub(":", "", $1); print $1; for (i = 2; i <= NF; i++) print $i }' \
		"$AF_KROOT/lib/modules/$AF_KREL/modules.dep" | grep -E "$af_root_modules" | sort -u)
	af_run_logged mmdebstrap --variant=apt \
		--include="systemd-sysv,linux-headers-$AF_KREL,openssh-server,python3,prometheus-node-exporter" \
		--skip=cleanup/apt/lists --skip=cleanup/apt/cache \
		--customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb' \
		--customize-hook="mkdir -p \"\$1/tmp/pkgs\" && cp $work/pkgs/*.deb \"\$1/tmp/pkgs/\"" \
		--customize-hook="chroot \"\$1\" apt-get install --download-only -y -q --no-install-recommends /tmp/pkgs/$(basename "$dkms_deb") /tmp/pkgs/$(basename "$ctl_deb")" \
		--customize-hook='rm -rf "$1"/tmp/pkgs "$1"/usr/share/doc/* "$1"/usr/share/man/* "$1"/usr/share/locale/*' \
		bookworm "$root" "$sources" || return 1
	m=$root/lib/modules/$AF_KREL
	mkdir -p "$m"
	cp "$AF_KROOT/lib/modules/$AF_KREL"/modules.order "$AF_KROOT/lib/modules/$AF_KREL"/modules.builtin* "$m/"
	for f in $mods; do
		mkdir -p "$m/$(dirname "$f")"
		cp "$AF_KROOT/lib/modules/$AF_KREL/$f" "$m/$f"
	done
	depmod -b "$root" "$AF_KREL" || return 1
	# No console login, no waiting on devices the VM has not; sshd and
	# node_exporter only where a test starts them.
	ln -sf /dev/null "$root/etc/systemd/system/getty@.service"
	ln -sf /dev/null "$root/etc/systemd/system/serial-getty@.service"
	find "$root/etc/systemd/system" -type l \( -name 'ssh*' -o -name 'prometheus-node-exporter*' \) -delete
	echo arpfilter-vm >"$root/etc/hostname"
	mkdir -p "$AF_CACHE/systemd-root"
	(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$AF_ROOT_CPIO.tmp.$$" || return 1
	mv "$AF_ROOT_CPIO.tmp.$$" "$AF_ROOT_CPIO"
}
