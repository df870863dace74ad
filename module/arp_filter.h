// The module's set-up and tear-down, and the state they keep.
#ifndef ARP_FILTER_MODULE_H
#define ARP_FILTER_MODULE_H

struct proc_dir_entry;

// Non-zero once set-up has completed; cleared by tear-down.
extern int s_flags;
extern struct proc_dir_entry* proc_dir_secutiry;
extern struct proc_dir_entry* proc_arpfilter;
// The stats file, absent when set-up could not make it.
extern struct proc_dir_entry* proc_arpfilter_stats;

void arpfilter_init();
void arpfilter_deinit();

#endif
