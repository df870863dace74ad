// The addresses every part handles: the table keys on them, the verdict reads
// them from frames, the stats keep them, the commands scan them.
#ifndef ARP_FILTER_ADDRESSES_H
#define ARP_FILTER_ADDRESSES_H

constexpr int kAfMacLen = 6;

#endif
