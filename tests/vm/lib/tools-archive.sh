# Host programs and files for the guest, as cpio archives to unpack over the
# initramfs. Sourced by lib.sh.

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
