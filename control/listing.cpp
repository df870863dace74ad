// The control file's read side: the switch and the bindings, newest first.
#include "base/kernel_services.h"
#include "base/lock_guard.h"
#include "table/binding_table.h"

// Prints the switch before taking the read lock, then holds that lock for the whole walk, so no
// binding is added or removed between rows.
extern "C" int proc_arpfilter_show(struct seq_file* seq, void*) {
  ks_seq_printf(seq, "arp filter enable = %d\n", af_filter_enabled_unlocked());
  ks_seq_printf(seq, "MAC\t\t\t\tip\n");
  af::ReadLock guard(garpfilterLock);
  af_for_each_binding([seq](const uint8_t* mac, uint32_t ip) {
    uint8_t a[4];
    // Bytes are copied in memory order, so a[0] is the lowest-addressed byte of ip whatever the
    // CPU's endianness.
    __builtin_memcpy(a, &ip, 4);
    ks_seq_printf(seq, "%02x:%02x:%02x:%02x:%02x:%02x\t %hhu.%hhu.%hhu.%hhu\n", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5], a[0], a[1], a[2], a[3]);
  });
  return 0;
}

extern "C" int proc_arpfilter_open(struct inode*, struct file* file) {
  return ks_single_open(file, proc_arpfilter_show, nullptr);
}
