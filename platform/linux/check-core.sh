#!/bin/sh
# check-core.sh NM OBJDUMP CONSTRUCTORS GLUE.o CORE.o...: fails when an object
# of the module needs run-time support that a kernel does not have.
# CONSTRUCTORS is the kernel's CONFIG_CONSTRUCTORS: where it is y (KASAN and
# gcov kernels) the module loader runs .init_array, whose entries there are
# the sanitizer's own registration of globals. Kbuild passes y on KCSAN kernels too,
# where gcc's thread sanitizer adds a call of __tsan_init, which the kernel
# defines as doing nothing.
set -eu
nm=$1 objdump=$2 constructors=$3 glue=$4
shift 4
status=0

forbidden='init_array|fini_array|ctors|dtors|eh_frame|gcc_except_table'
[ "$constructors" = y ] && forbidden='eh_frame|gcc_except_table'
for obj in "$glue" "$@"; do
	bad=$($objdump -h "$obj" | awk -v re="^[.]($forbidden)" '$2 ~ re { print $2 }')
	if [ -n "$bad" ]; then
		echo "$obj: sections a kernel module cannot have:" $bad >&2
		status=1
	fi
done

# Symbols the core may take from outside itself: the glue's, the byte
# routines, and those that the kernel's own code generation flags call
# (function tracing, return and indirect-branch thunks, stack protector).
allowed=$( { $nm --defined-only "$glue" "$@" | awk 'NF == 3 { print $3 }'
	printf '%s\n' memcmp memset memcpy; } | sort -u)
needed=$($nm --undefined-only "$@" | awk 'NF == 2 { print $2 }' | sort -u)
outside=$(printf '%s\n' "$needed" | grep -v -x -F "$allowed" |
	grep -v -E '^(__fentry__|_mcount|__x86_return_thunk|__x86_indirect_thunk_[a-z0-9]+|__x86_indirect_call_thunk_[a-z0-9]+|__stack_chk_fail|__stack_chk_guard|__sanitizer_cov_.*|__asan_.*|__kasan_.*|__ubsan_handle_.*|__tsan_.*|__kcsan_.*|__gcov_.*)$' || true)
if [ -n "$outside" ]; then
	echo "core objects need symbols from outside the module's glue:" $outside >&2
	status=1
fi
exit $status
