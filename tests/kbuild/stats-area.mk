# Drives platform/linux/Kbuild's rule for the stats' area sizes outside a
# kernel tree, with what kbuild would give it: the compiler (CC), the kernel's
# C flags with its LTO flags among them as a Clang LTO kernel's are
# (KBUILD_CFLAGS, CC_FLAGS_LTO), and kbuild's command helpers, simplified.
#   make -f stats-area.mk AF_ROOT=... obj=DIR CC=clang CC_FLAGS_LTO='-flto=thin ...'
src := $(AF_ROOT)/platform/linux
KBUILD_CFLAGS := -O2 -fno-strict-aliasing $(CC_FLAGS_LTO)
depfile = $(@D)/.$(@F).d
cmd = @$(echo-cmd) $(cmd_$(1))
if_changed = $(cmd_$(1))
if_changed_dep = $(cmd_$(1))
FORCE:
.PHONY: FORCE
include $(AF_ROOT)/platform/linux/Kbuild
.DEFAULT_GOAL := $(obj)/core/stats_area.h
