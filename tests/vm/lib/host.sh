# Host tools and packages: apt-get once, a tool installed when missing, Debian
# packages downloaded into the cache, foreign architectures. Sourced by lib.sh.

# apt-get and dpkg through tools/lib/apt-run: one at a time across the jobs
# that run side by side, after other programs' apt and dpkg (dpkg's lock
# fails a second caller instead of making it wait); quiet unless they fail.
af_apt_get() { "$AF_ROOT/tools/lib/apt-run" apt-get "$@"; }

af_apt_updated=
af_apt_update() {
	[ -n "$af_apt_updated" ] && return 0
	af_say "apt-get update"
	af_apt_get update -q || af_die "apt-get update failed (see apt's lines above)"
	af_apt_updated=1
}

af_need_tool() { # af_need_tool COMMAND PACKAGE
	command -v "$1" >/dev/null 2>&1 && return 0
	"$AF_ROOT/tools/lib/apt-run" install "$2" || af_die "$1 is missing and installing $2 failed (tools/install-deps installs it before the tests)"
}

# apt-get download into the cache, once per package version; prints the .deb's path.
af_download() { # af_download NAME[:ARCH] VERSION
	local dir file
	dir=$AF_CACHE/debs/$(printf '%s' "$1=$2" | tr ':/' '__')
	file=$(ls "$dir"/*.deb 2>/dev/null | head -n 1)
	if [ -z "$file" ]; then
		# Downloaded aside and renamed: a reader never takes a partial .deb.
		af_lock "$dir"
		file=$(ls "$dir"/*.deb 2>/dev/null | head -n 1)
		if [ -z "$file" ]; then
			local tmp=$dir.tmp.$$
			rm -rf "$tmp"
			mkdir -p "$tmp" "$dir"
			af_say "apt-get download $1=$2"
			if ! (cd "$tmp" && af_apt_get download "$1=$2"); then
				af_apt_update
				(cd "$tmp" && af_apt_get download "$1=$2") || { rm -rf "$tmp"; af_die "cannot download $1=$2 from the mirror (apt's lines above say why)"; }
			fi
			file=$(ls "$tmp"/*.deb | head -n 1)
			mv "$file" "$dir/"
			rm -rf "$tmp"
			file=$(ls "$dir"/*.deb | head -n 1)
		fi
		af_unlock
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
	[ -n "$v" ] && [ "$v" != "(none)" ] ||
		af_die "apt knows no busybox-static for $AF_DEB_ARCH, the guest's: tools/install-deps adds that architecture to dpkg and updates apt's lists"
	printf '%s\n' "$v"
}

af_foreign_arch() {
	[ "$AF_DEB_ARCH" = "$(dpkg --print-architecture)" ] && return 0
	if ! dpkg --print-foreign-architectures | grep -qx "$AF_DEB_ARCH"; then
		af_say "dpkg --add-architecture $AF_DEB_ARCH"
		"$AF_ROOT/tools/lib/apt-run" dpkg --add-architecture "$AF_DEB_ARCH" || af_die "dpkg --add-architecture $AF_DEB_ARCH failed"
		af_apt_updated=
		af_apt_update
	fi
}
