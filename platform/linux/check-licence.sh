#!/bin/sh
# check-licence.sh NM OBJCOPY MODULE.SYMVERS OBJ...: fails when the module the
# objects make declares no GPL-compatible licence and yet needs a symbol that
# the kernel exports GPL-only. modpost only warns of it; the loader then
# refuses the module ("Unknown symbol") and the kernel says why only in its log.
# It also fails when MODULE.SYMVERS cannot tell (missing, unreadable or empty),
# unless AF_SKIP_LICENCE_CHECK=1.
set -eu
nm=$1 objcopy=$2 symvers=$3
shift 3

# The licence is in the .modinfo section of the object that declares it.
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
licence=
for obj in "$@"; do
	$objcopy -O binary --only-section=.modinfo "$obj" "$tmp"
	l=$(tr '\0' '\n' <"$tmp" | sed -n 's/^\(.*\.\)\{0,1\}license=//p' | head -n 1)
	[ -n "$l" ] && licence=$l
done
# The licences the kernel's loader takes as compatible with the GPL.
case $licence in
"GPL" | "GPL v2" | "GPL and additional rights" | "Dual BSD/GPL" | "Dual MIT/GPL" | "Dual MPL/GPL") exit 0 ;;
esac

# Without the kernel's export types nothing else catches it (4.1's modpost
# does not): fail closed, unless the user says to go on without the check.
if [ ! -r "$symvers" ] || [ ! -s "$symvers" ]; then
	if [ "${AF_SKIP_LICENCE_CHECK:-}" = 1 ]; then
		echo "arp_filter: AF_SKIP_LICENCE_CHECK=1: not checked that the module, which declares no licence, uses no GPL-only export ($symvers is missing or empty)" >&2
		exit 0
	fi
	echo "arp_filter: the module declares no licence, so it may use no export this kernel marks GPL-only (the loader refuses those: Unknown symbol), and $symvers, which says which they are, is missing, unreadable or empty" >&2
	echo "arp_filter: build the kernel's Module.symvers (make modules in the kernel's tree writes it; a distribution's headers package ships it), or build with make AF_SKIP_LICENCE_CHECK=1 to go on unchecked" >&2
	exit 1
fi
# What the objects need from outside themselves.
needed=$($nm --undefined-only "$@" | awk 'NF == 2 { print $2 }' | sort -u)
defined=$($nm --defined-only "$@" | awk 'NF == 3 { print $3 }' | sort -u)
# Module.symvers: CRC, symbol, then module, export type and namespace in an
# order that changed over the years; the type is the field that names one.
gpl_only=$(awk '{ for (i = 3; i <= NF; i++) if ($i ~ /^EXPORT(_UNUSED)?_SYMBOL_GPL$/) { print $2; break } }' "$symvers" | sort -u)
bad=$(printf '%s\n' "$needed" | grep -v -x -F "$defined" | grep -x -F "$gpl_only" || true)
if [ -n "$bad" ]; then
	echo "arp_filter: the module declares ${licence:+the licence \"$licence\", }no licence${licence:+ compatible with the GPL}, and needs what this kernel exports GPL-only:" $bad >&2
	echo "arp_filter: the kernel would refuse to load it (Unknown symbol)" >&2
	exit 1
fi
