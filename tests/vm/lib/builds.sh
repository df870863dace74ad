# Builds for the guest, cached and keyed on their sources: arp_filter.ko, the
# static scenario runner, static C++ programs. Sourced by lib.sh.

af_module_sources() {
	find "$AF_ROOT/base" "$AF_ROOT/table" "$AF_ROOT/control" "$AF_ROOT/hook" "$AF_ROOT/stats" "$AF_ROOT/module" \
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
	af_lock "$dir"
	if [ -f "$AF_KO" ]; then af_unlock; return 0; fi
	af_say "building arp_filter.ko for $AF_ARCH ($AF_KREL)${shipped:+ with $shipped}"
	# Built aside and renamed: another run may build the same key meanwhile.
	tmp=$dir.tmp.$$
	rm -rf "$tmp"
	mkdir -p "$tmp/src/platform/linux"
	cp -r "$AF_ROOT/base" "$AF_ROOT/table" "$AF_ROOT/control" "$AF_ROOT/hook" "$AF_ROOT/stats" "$AF_ROOT/module" "$tmp/src/"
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
	af_unlock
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
	af_lock "$dir"
	if [ -x "$AF_RUNNER" ]; then af_unlock; return 0; fi
	af_say "building the static scenario runner for $AF_ARCH"
	# This run's own build tree: another may build the same key meanwhile.
	build=$AF_CACHE/runner-build/$AF_ARCH-$key.$$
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
	af_unlock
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
		af_lock "$bin"
		if [ ! -x "$bin" ]; then
			af_say "building $name for $AF_ARCH"
			"$AF_CXX" -std=c++17 -static -O2 -Wall -Wextra -Werror -I "$AF_ROOT" -o "$bin.tmp.$$" "$@" ||
				{ rm -f "$bin.tmp.$$"; af_die "building $name failed"; }
			mv "$bin.tmp.$$" "$bin"
		fi
		af_unlock
	fi
	printf '%s\n' "$bin"
}

# af_arpfilterctl: the tool built for the guest by af_static_program, from
# every source under ctl/ (each of its roles has a folder).
af_arpfilterctl() {
	# shellcheck disable=SC2046
	af_static_program ctl arpfilterctl $(find "$AF_ROOT/ctl" -name '*.cpp' | LC_ALL=C sort)
}
