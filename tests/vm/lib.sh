# Shared by tools/arpfilter-vm and the VM tests: fetches Debian's kernel for an
# architecture, builds arp_filter.ko against it and the static scenario
# runner, makes the initramfs and boots it under qemu. Everything built is
# cached under $AF_CACHE, keyed on its inputs. Source it with AF_ROOT set to
# the repository. Progress goes to stderr. This file holds what every part
# uses (messages, hashes) and af_prepare; the parts are in lib/: host tools
# and packages, kernels, builds, initramfs and boot, the guest's verdict,
# tools archives.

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

af_sha() { sha256sum | cut -c1-16; }

# af_lock ENTRY: holds ENTRY.lock (flock) until af_unlock or the shell's exit,
# so that of two runs making one cache entry at once, one builds and the other
# waits and then finds it. Entries are still made aside and renamed into
# place: a reader that takes no lock never sees half of one.
# They nest (the kernel's entry, then a .deb's): af_unlock lets go of the last.
AF_LOCK_FDS=()
af_lock() {
	local fd
	mkdir -p "$(dirname "$1")"
	exec {fd}>"$1.lock"
	flock "$fd"
	AF_LOCK_FDS+=("$fd")
}
af_unlock() {
	local fd=${AF_LOCK_FDS[-1]}
	unset 'AF_LOCK_FDS[-1]'
	exec {fd}>&-
}

# Hash of files' names and contents.
af_hash_files() {
	local f
	for f in "$@"; do
		printf '%s\n' "${f#"$AF_ROOT"/}"
		cat "$f"
	done | af_sha
}

# The roles, each in a file of its own under lib/.
. "$AF_ROOT/tests/vm/lib/host.sh"
. "$AF_ROOT/tests/vm/lib/kernels.sh"
. "$AF_ROOT/tests/vm/lib/builds.sh"
. "$AF_ROOT/tests/vm/lib/boot.sh"
. "$AF_ROOT/tests/vm/lib/verdict.sh"
. "$AF_ROOT/tests/vm/lib/tools-archive.sh"

af_prepare() { # af_prepare ARCH: everything a boot needs
	af_arch_setup "$1"
	af_kernel
	af_module
	af_runner
	af_initramfs
}
