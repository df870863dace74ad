// fwdbench: the traffic generator and counter of the VM forwarding benchmark.
// Runs as root in the guest, built static.
//
//   fwdbench setup                       bridge br0, ports port0/port1 (veths whose
//                                        peers peer0/peer1 are the tester's ends)
//   fwdbench pairs                       the 50 bound (MAC, IPv4) pairs, "MAC IP" a line
//   fwdbench bind N                      binds N pairs through the module's control file,
//                                        one write each: the 50 first (the oldest), then
//                                        N - 50 that no traffic is sent from
//   fwdbench search TRAFFIC EXPECT [--trial-ms N] [--resolution F] [--probe-rate R]
//                                        RFC 2544 throughput search; prints one line:
//                                        frames_per_s passed dropped status probe detail
//                                        (probe: CPU 1's busy share at R frames/s)
//   fwdbench trial TRAFFIC EXPECT RATE [--trial-ms N]
//                                        one trial at RATE frames/s (0: as fast as it can)
//   fwdbench cost TRAFFIC EXPECT [--frames N] [--burst B] [--warmup W]
//                                        closed loop: bursts of B frames, each waited for at
//                                        the far port; prints one line:
//                                        frames guest_ns passed dropped status detail
//                                        (the measured frames lie between the two marks that
//                                        bench/vm/tb_count_plugin.c watches for)
//
// TRAFFIC: arp-bound | arp-unbound | arp-mixed | ipv4. EXPECT: pass (every frame
// should come out) or filter (ARP from an unbound pair should not).
//
// The rate search steers frames entering port0 to CPU 1 (RPS), so the bridge,
// the filter and the second veth hop run there and nowhere else: CPU 1 is the
// device under test. The cost measurement runs on one CPU, with no steering. The counter runs on CPU 0, the senders on CPUs 2 and up (with two CPUs,
// the counter's thread sends too). Frames lost on the way show as drops in
// /proc/net/softnet_stat and the veths' counters.
//
// This file holds the commands; their parts are in fwdbench/: the set-up, the
// frames, the path's counters, the sender, the tester, the judging of a trial.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/vm/fwdbench/common.h"
#include "bench/vm/fwdbench/frames.h"
#include "bench/vm/fwdbench/judge.h"
#include "bench/vm/fwdbench/sender.h"
#include "bench/vm/fwdbench/setup.h"
#include "bench/vm/fwdbench/tester.h"

namespace {

using namespace fwdbench;

struct Options {
  int trial_ms = 1000;
  double resolution = 0.01;
  double probe_rate = 30000;
  bool verbose = false;
};

// RFC 2544 throughput: the highest offered rate with no frame lost other than
// those the filter drops on purpose. Binary search under the sender's top rate.
int search(const std::string& traffic, bool filter, const Options& o) {
  const std::vector<Frame> frames = traffic_frames(traffic);
  Tester tester;
  auto run = [&](double rate, const char* what, Tester::Result* out) {
    const Tester::Result r = tester.trial(frames, rate, o.trial_ms);
    const Verdict v = judge(r, filter);
    if (o.verbose) report_trial(what, rate, r, v);
    *out = r;
    return v;
  };
  Tester::Result r;
  // What the bridge's CPU spends at one modest rate that every configuration
  // forwards: a finer view of the per-frame cost than the loss-free rate.
  Verdict v = run(o.probe_rate, "probe", &r);
  const double probe_busy = r.bridge_busy;
  if (!v.wrong) v = run(0, "top", &r);
  if (v.wrong) {
    std::printf("0\t%llu\t%llu\tvoid\t-\tunbound ARP passed (%llu frames)\n", static_cast<unsigned long long>(v.passed),
                static_cast<unsigned long long>(v.dropped), static_cast<unsigned long long>(r.got_misses));
    return 0;
  }
  const double top = r.offered;
  if (v.lost == 0) {
    std::printf("%.0f\t%llu\t%llu\ttop\t%.3f\tno loss at the sender's top rate: a lower bound\n", top,
                static_cast<unsigned long long>(v.passed), static_cast<unsigned long long>(v.dropped), probe_busy);
    return 0;
  }
  double lo = 0, hi = top;
  Tester::Result best;
  Verdict best_v;
  bool found = false;
  while (hi - lo > o.resolution * hi) {
    const double mid = (lo + hi) / 2;
    v = run(mid, "try", &r);
    // The host deschedules the emulated CPUs now and then, long enough to fill a
    // receive backlog: a rate is too high only when a second trial loses too.
    if (v.lost > 0 && !v.wrong) v = run(mid, "again", &r);
    if (v.wrong) {
      std::printf("0\t%llu\t%llu\tvoid\t-\tunbound ARP passed (%llu frames)\n", static_cast<unsigned long long>(v.passed),
                  static_cast<unsigned long long>(v.dropped), static_cast<unsigned long long>(r.got_misses));
      return 0;
    }
    if (v.lost == 0) {
      lo = std::min(mid, r.offered > 0 ? r.offered : mid);
      best = r;
      best_v = v;
      found = true;
    } else {
      hi = mid;
    }
  }
  if (!found) {
    std::printf("0\t%llu\t%llu\tvoid\t-\tno loss-free rate above %.0f frames/s\n", static_cast<unsigned long long>(v.passed),
                static_cast<unsigned long long>(v.dropped), hi);
    return 0;
  }
  if (filter && best.sent_hits > 0 && best_v.passed == 0) {
    std::printf("0\t0\t%llu\tvoid\t-\tbound frames did not pass\n", static_cast<unsigned long long>(best_v.dropped));
    return 0;
  }
  std::printf("%.0f\t%llu\t%llu\tok\t%.3f\tsearched %.0f..%.0f, sender top %.0f\n", lo,
              static_cast<unsigned long long>(best_v.passed), static_cast<unsigned long long>(best_v.dropped), probe_busy,
              lo, hi, top);
  return 0;
}

int one_trial(const std::string& traffic, bool filter, double rate, const Options& o) {
  const std::vector<Frame> frames = traffic_frames(traffic);
  Tester tester;
  const Tester::Result r = tester.trial(frames, rate, o.trial_ms);
  const Verdict v = judge(r, filter);
  report_trial("trial", rate, r, v);
  std::printf("%.0f\t%llu\t%llu\t%s\n", r.offered, static_cast<unsigned long long>(v.passed),
              static_cast<unsigned long long>(v.dropped), v.wrong ? "wrong" : v.lost == 0 ? "no-loss" : "loss");
  return 0;
}

int cost(const std::string& traffic, bool filter, uint64_t count, size_t burst, uint64_t warmup) {
  const std::vector<Frame> frames = traffic_frames(traffic);
  Tester tester;
  long long ns = 0;
  if (warmup > 0) tester.closed_loop(frames, warmup, burst, filter, false, &ns);
  const Tester::Result r = tester.closed_loop(frames, count, burst, filter, true, &ns);
  const Verdict v = judge(r, filter);
  const char* status = "ok";
  std::string detail = "-";
  if (v.wrong) {
    status = "void";
    detail = "unbound ARP passed (" + std::to_string(r.got_misses) + " frames)";
  } else if (v.lost > 0) {
    status = "void";
    detail = "lost " + std::to_string(v.lost) + " frames (softnet " + std::to_string(r.softnet_drops) + ", iface " +
             std::to_string(r.iface_drops) + ", ring " + std::to_string(r.ring_drops) + ")";
  } else if (filter && r.sent_hits > 0 && r.got_hits == 0) {
    status = "void";
    detail = "bound frames did not pass";
  }
  std::printf("%llu\t%lld\t%llu\t%llu\t%s\t%s\n", static_cast<unsigned long long>(r.sent), ns,
              static_cast<unsigned long long>(v.passed), static_cast<unsigned long long>(v.dropped), status,
              detail.c_str());
  return 0;
}

bool parse_expect(const std::string& s) {
  if (s == "filter") return true;
  if (s != "pass") die("EXPECT is pass or filter, not " + s);
  return false;
}

Options parse_options(int argc, char** argv, int from) {
  Options o;
  for (int i = from; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--trial-ms" && i + 1 < argc)
      o.trial_ms = std::atoi(argv[++i]);
    else if (a == "--resolution" && i + 1 < argc)
      o.resolution = std::atof(argv[++i]);
    else if (a == "--probe-rate" && i + 1 < argc)
      o.probe_rate = std::atof(argv[++i]);
    else if (a == "-v")
      o.verbose = true;
    else
      die("unknown option " + a);
  }
  if (o.trial_ms <= 0 || o.resolution <= 0 || o.resolution >= 1) die("bad option value");
  return o;
}

int usage() {
  std::fprintf(stderr,
               "usage: fwdbench setup | pairs | bind N | search TRAFFIC pass|filter [--trial-ms N] [--resolution F] [--probe-rate R] [-v]\n"
               "       | trial TRAFFIC pass|filter RATE [--trial-ms N]\n"
               "       | cost TRAFFIC pass|filter [--frames N] [--burst B] [--warmup W]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "setup" && argc == 2) {
    setup();
    return 0;
  }
  if (cmd == "pairs" && argc == 2) {
    for (int i = 0; i < kPairs; ++i) {
      const Pair p = bound_pair(i);
      std::printf("%s %s\n", mac_text(p.mac).c_str(), ip_text(p.ip).c_str());
    }
    return 0;
  }
  if (cmd == "bind" && argc == 3) {
    const int n = std::atoi(argv[2]);
    if (n < kPairs) die("bind: at least " + std::to_string(kPairs) + " pairs");
    const int fd = open("/proc/arp_security/arpfilter", O_WRONLY | O_CLOEXEC);
    if (fd < 0) die(std::string("open the control file: ") + std::strerror(errno));
    for (int i = 0; i < n; ++i) {
      const Pair p = i < kPairs ? bound_pair(i) : filler_pair(i - kPairs);
      const std::string line = mac_text(p.mac) + " " + ip_text(p.ip) + " 1\n";
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        die("write " + line + ": " + std::strerror(errno));
    }
    close(fd);
    return 0;
  }
  if (cmd == "search" && argc >= 4) return search(argv[2], parse_expect(argv[3]), parse_options(argc, argv, 4));
  if (cmd == "cost" && argc >= 4) {
    uint64_t frames = 20000, warmup = 2000;
    size_t burst = 32;
    for (int i = 4; i + 1 < argc; i += 2) {
      const std::string a = argv[i];
      if (a == "--frames")
        frames = std::strtoull(argv[i + 1], nullptr, 10);
      else if (a == "--burst")
        burst = std::strtoull(argv[i + 1], nullptr, 10);
      else if (a == "--warmup")
        warmup = std::strtoull(argv[i + 1], nullptr, 10);
      else
        return usage();
    }
    if ((argc - 4) % 2 != 0 || frames == 0 || burst == 0 || burst > Sender::kMaxBatch) return usage();
    return cost(argv[2], parse_expect(argv[3]), frames, burst, warmup);
  }
  if (cmd == "trial" && argc >= 5)
    return one_trial(argv[2], parse_expect(argv[3]), std::atof(argv[4]), parse_options(argc, argv, 5));
  return usage();
}
