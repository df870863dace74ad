/*
 * A qemu TCG plugin that counts, exactly, how often each translation block of
 * guest kernel code runs between two marks the guest program sets, and writes
 * one table per marked cell: "cell N", then "VADDR INSNS COUNT" per block that
 * ran (INSNS instructions, COUNT executions), then "end N". Which address
 * belongs to which module or function is settled afterwards, from the ranges
 * the guest read in /proc/modules and /proc/kallsyms.
 *
 * The marks are instructions that do nothing, with a magic immediate that no
 * compiler emits: x86_64 "nopl 0x4146000K(%rax)", arm64 "movz xzr, #0xaf0K"
 * (K 1 starts a cell, 2 ends it). They are found by their bytes, so the
 * address they sit at does not matter.
 *
 * Debian's qemu supports plugins but ships no qemu-plugin.h: what this uses of
 * the plugin API (version 1) is declared here.
 *
 * Usage: -plugin file=tb_count_plugin.so,out=PATH
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;

enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr,
					      uint64_t imm);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn, qemu_plugin_vcpu_udata_cb_t cb,
					    enum qemu_plugin_cb_flags flags, void *userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { MARK_START = 1, MARK_END = 2 };

/* One translated block of kernel code; a block translated again gets a new one. */
struct block {
	uint64_t vaddr;
	uint64_t insns;
	uint64_t count;
};

/* Blocks live in chunks that never move: the generated code adds to their counts. */
enum { CHUNK = 4096 };
static struct block **chunks;
static size_t nchunks, nblocks;

static FILE *out;
static unsigned long cells;

static struct block *new_block(void)
{
	if (nblocks == nchunks * CHUNK) {
		chunks = realloc(chunks, (nchunks + 1) * sizeof *chunks);
		if (!chunks || !(chunks[nchunks] = calloc(CHUNK, sizeof **chunks))) {
			fprintf(stderr, "tb_count_plugin: out of memory\n");
			abort();
		}
		nchunks++;
	}
	struct block *b = &chunks[nblocks / CHUNK][nblocks % CHUNK];
	nblocks++;
	return b;
}

static void on_mark(unsigned int vcpu, void *kind)
{
	(void)vcpu;
	int starting = (uintptr_t)kind == MARK_START;
	if (!starting) {
		fprintf(out, "cell %lu\n", cells);
	}
	for (size_t i = 0; i < nblocks; i++) {
		struct block *b = &chunks[i / CHUNK][i % CHUNK];
		if (!starting && b->count)
			fprintf(out, "%llx %llu %llu\n", (unsigned long long)b->vaddr, (unsigned long long)b->insns,
				(unsigned long long)b->count);
		b->count = 0;
	}
	if (!starting) {
		fprintf(out, "end %lu\n", cells++);
		fflush(out);
	}
}

/* The mark's kind, or 0 for any other instruction. */
static int mark_kind(const struct qemu_plugin_insn *insn)
{
	const uint8_t *p = qemu_plugin_insn_data(insn);
	size_t n = qemu_plugin_insn_size(insn);
	static const uint8_t nopl[5] = { 0x0f, 0x1f, 0x80, 0x00, 0x00 };

	if (n == 7 && memcmp(p, nopl, 3) == 0 && p[4] == 0x00 && p[5] == 0x46 && p[6] == 0x41)
		return p[3];
	if (n == 4) {
		uint32_t w = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
		/* movz xzr, #0xaf0K: sf=1, opc=10, hw=0, imm16, Rd=31 */
		if ((w & 0xffe0001f) == 0xd280001f && ((w >> 5) & 0xfff0) == 0xaf00)
			return (w >> 5) & 0xf;
	}
	return 0;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
	(void)id;
	uint64_t vaddr = qemu_plugin_tb_vaddr(tb);
	size_t n = qemu_plugin_tb_n_insns(tb);

	/* Kernel code sits in the upper half of the address space on both architectures. */
	if (vaddr >> 63) {
		struct block *b = new_block();
		b->vaddr = vaddr;
		b->insns = n;
		qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->count, 1);
		return;
	}
	for (size_t i = 0; i < n; i++) {
		struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
		int kind = mark_kind(insn);
		if (kind == MARK_START || kind == MARK_END)
			qemu_plugin_register_vcpu_insn_exec_cb(insn, on_mark, QEMU_PLUGIN_CB_NO_REGS,
							       (void *)(uintptr_t)kind);
	}
}

static void plugin_exit(qemu_plugin_id_t id, void *userdata)
{
	(void)id;
	(void)userdata;
	fprintf(out, "cells %lu\n", cells);
	fclose(out);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
								 int argc, char **argv)
{
	(void)info;
	const char *path = NULL;

	for (int i = 0; i < argc; i++) {
		if (strncmp(argv[i], "out=", 4) == 0)
			path = argv[i] + 4;
	}
	if (!path) {
		fprintf(stderr, "tb_count_plugin: out=PATH is required\n");
		return -1;
	}
	out = fopen(path, "w");
	if (!out) {
		perror(path);
		return -1;
	}
	qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
	qemu_plugin_register_atexit_cb(id, plugin_exit, NULL);
	return 0;
}
