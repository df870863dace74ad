# Host tools and packages: apt-get once, a tool installed when missing, Debian
# packages downloaded into the cache, foreign architectures. Sourced by lib.sh.

# apt-get and dpkg, one at a time across the jobs that run side by side (the
# machine's dpkg lock fails a second caller instead of making it wait).
AF_APT_LOCK=${ARP_FILTER_APT_LOCK:-/run/lock/arp_filter-apt.lock}
af_apt_get() { flock "$AF_APT_LOCK" apt-get "$@"; }

af_apt_updated=
af_apt_update() {
	[ -n "$af_apt_updated" ] && return 0
	af_say "apt-get update"
	af_run_logged af_apt_get update || af_die "apt-get update failed"
	af_apt_updated=1
}

af_need_tool() { # af_need_tool COMMAND PACKAGE
	command -v "$1" >/dev/null 2>&1 && return 0
	af_apt_update
	af_say "installing $2"
	DEBIAN_FRONTEND=noninteractive af_run_logged af_apt_get install -y --no-install-recommends "$2" ||
		af_die "cannot install $2"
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
			if ! (cd "$tmp" && af_run_logged af_apt_get download "$1=$2"); then
				af_apt_update
				(cd "$tmp" && af_run_logged af_apt_get download "$1=$2") || { rm -rf "$tmp"; af_die "cannot download $1=$2"; }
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
	[ -n "$v" ] && [ "$v" != "(none)" ] || af_die "no busybox-static for $AF_DEB_ARCH"
	printf '%s\n' "$v"
}

af_foreign_arch() {
	[ "$AF_DEB_ARCH" = "$(dpkg --print-architecture)" ] && return 0
	if ! dpkg --print-foreign-architectures | grep -qx "$AF_DEB_ARCH"; then
		af_say "dpkg --add-architecture $AF_DEB_ARCH"
		flock "$AF_APT_LOCK" dpkg --add-architecture "$AF_DEB_ARCH"
		af_apt_updated=
		af_apt_update
	fi
}
