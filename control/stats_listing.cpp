// The stats file's read side: the ARP outcome counters, then the last drops,
// newest first, with their age.
#include "stats/arp_stats.h"
#include "base/kernel_services.h"
#include "base/load_options.h"

namespace {

constexpr const char* kOutcomeNames[af::kArpOutcomes] = {"arp_exempt",    "arp_filter_off", "arp_bound",
                                                        "arp_unbound",   "arp_truncated",  "arp_probe",
                                                        "arp_bad_sender"};
constexpr const char* kPointPrefixes[af::kArpPoints] = {"", "local_"};
constexpr const char* kPointNames[af::kArpPoints] = {"forward", "local"};
constexpr uint64_t kNsPerMs = 1000000;
// Every byte of a name as \xHH at most, and the terminating zero.
constexpr int kEscapedPortSize = 4 * (af::kPortNameSize - 1) + 1;

// Anyone who can make a namespace names its ports: the file stays plain ASCII
// and its table parseable whatever they chose (no control bytes for the
// reader's terminal, no tab to split a row).
void escape_port(const char* name, char out[kEscapedPortSize]) {
  static const char kHex[] = "0123456789abcdef";
  int at = 0;
  for (int i = 0; i < af::kPortNameSize - 1 && name[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c <= 0x7e && c != '\\') {
      out[at++] = static_cast<char>(c);
    } else {
      out[at++] = '\\';
      out[at++] = 'x';
      out[at++] = kHex[c >> 4];
      out[at++] = kHex[c & 15];
    }
  }
  out[at] = '\0';
}

// The reader's view, as the file's data: its network namespace (0 for the
// initial one, which sees every namespace's drops) and, above it, the count
// of ends that namespace's view was taken at, so that a descriptor kept past
// its namespace's end reads none of the drops of one that got its number.
static_assert(sizeof(uintptr_t) >= 2 * sizeof(uint32_t), "a view is a namespace and its count of ends");
uint32_t reader_netns(struct seq_file* seq) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ks_seq_private(seq)));
}
uint32_t reader_ends(struct seq_file* seq) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ks_seq_private(seq)) >> 32);
}

}  // namespace

// A reader outside the initial namespace sees its own namespace's drops and no
// counters: they count every namespace's verdicts, the host's too.
extern "C" int proc_arpfilter_stats_show(struct seq_file* seq, void*) {
  const uint32_t netns = reader_netns(seq);
  af::StatsSnapshot s;
  af_stats_snapshot(&s, netns, reader_ends(seq));
  const uint64_t now = ks_clock_ticks_to_ns(ks_clock_ticks());
  // Without the load switches the file is as it always was: a switch adds
  // its counters, and filter_local the point each drop was judged at.
  const af::LoadOptions options = af::gloadOptions;
  const int outcomes = options.allow_probes ? af::kArpOutcomes : af::kArpProbe;
  const int points = options.filter_local ? af::kArpPoints : 1;
  for (int p = 0; netns == 0 && p < points; ++p)
    for (int i = 0; i < outcomes; ++i)
      ks_seq_printf(seq, "%s%s %llu\n", kPointPrefixes[p], kOutcomeNames[i],
                    static_cast<unsigned long long>(s.count[p][i]));
  ks_seq_printf(seq, "last drops (newest first):\n");
  ks_seq_printf(seq, "port\tnetns\tmac\tip\tcount\tage_ms%s\n", options.filter_local ? "\tat" : "");
  for (int i = 0; i < s.drops; ++i) {
    const af::DropRecord& d = s.drop[i];
    const uint64_t age_ms = now > d.at_ns ? (now - d.at_ns) / kNsPerMs : 0;
    char port[kEscapedPortSize];
    escape_port(d.port, port);
    ks_seq_printf(seq, "%s\t%u\t%02x:%02x:%02x:%02x:%02x:%02x\t%u.%u.%u.%u\t%llu\t%llu%s%s\n", port, d.netns,
                  d.mac[0], d.mac[1], d.mac[2], d.mac[3], d.mac[4], d.mac[5], d.ip[0], d.ip[1], d.ip[2], d.ip[3],
                  static_cast<unsigned long long>(d.count), static_cast<unsigned long long>(age_ms),
                  options.filter_local ? "\t" : "", options.filter_local ? kPointNames[d.point] : "");
  }
  return 0;
}

extern "C" int proc_arpfilter_stats_open(struct inode*, struct file* file) {
  // Judged at open, as /proc/sys/net judges its reader: a descriptor handed
  // on keeps its opener's view, until the opener's namespace ends (which it
  // cannot while its task is in it, here).
  uintptr_t view = 0;
  if (!ks_current_net_is_initial()) {
    const uint32_t netns = ks_current_net_inum();
    view = netns | static_cast<uintptr_t>(af_stats_net_ends(netns)) << 32;
  }
  return ks_single_open(file, proc_arpfilter_stats_show, reinterpret_cast<void*>(view));
}
