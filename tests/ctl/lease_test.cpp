// The lease script's rules without a module: what each event writes, and
// what the tool then remembers as lease bindings; and the script's words.
#include <gtest/gtest.h>

#include <map>

#include "ctl/leases/lease_script.h"
#include "ctl/leases/lease_state.h"

namespace ctl {
namespace {

Binding bind(int n, int ip_last = -1) {
  Binding b;
  b.mac = {0x02, 0, 0, 0, static_cast<uint8_t>(n / 256), static_cast<uint8_t>(n % 256)};
  b.ip = {10, 0, static_cast<uint8_t>(n / 250), static_cast<uint8_t>(ip_last >= 0 ? ip_last : n % 250 + 1)};
  return b;
}

// A module holding these bindings, oldest first, as the listing would show them.
ModuleState module_of(const std::vector<Binding>& oldest_first) {
  ModuleState m;
  m.bindings.assign(oldest_first.rbegin(), oldest_first.rend());
  return m;
}

LeaseEvent event(LeaseEvent::Action a, const Binding& b, const std::string& host = "", int64_t expires = 100) {
  return LeaseEvent{a, Lease{b, host, expires}};
}

std::string steps_text(const std::vector<Step>& steps) {
  std::string text;
  for (const Step& s : steps) text += describe(s) + "\n";
  return text;
}

std::vector<Binding> lease_bindings(const LeaseState& s) {
  std::vector<Binding> out;
  for (const Lease& l : s.leases) out.push_back(l.binding);
  return out;
}

std::vector<Binding> held_with(std::vector<Binding> held, const std::vector<Binding>& more) {
  held.insert(held.end(), more.begin(), more.end());
  return held;
}

LeaseState leases_of(const std::vector<Binding>& bindings) {
  LeaseState s;
  for (const Binding& b : bindings) s.leases.push_back(Lease{b, "", kExpiryUnknown});
  return s;
}

TEST(LeaseRules, AddBindsOnceAndARenewalKeepsTheBindingsAge) {
  LeasePlan p = plan_lease(module_of({bind(1)}), {}, {bind(1)}, event(LeaseEvent::kAdd, bind(2), "laptop"));
  EXPECT_EQ(steps_text(p.steps), "add 02:00:00:00:00:02 10.0.0.3\n");
  ASSERT_EQ(p.next.leases.size(), 1u);
  EXPECT_EQ(p.next.leases[0], (Lease{bind(2), "laptop", 100}));

  // The same lease again: nothing written, its expiry new, its host name kept.
  const ModuleState m = module_of({bind(1), bind(3), bind(2)});
  const LeaseState s = leases_of({bind(3), bind(2)});
  p = plan_lease(m, s, {}, event(LeaseEvent::kOld, bind(3), "", 500));
  EXPECT_EQ(steps_text(p.steps), "");
  EXPECT_EQ(lease_bindings(p.next), (std::vector<Binding>{bind(3), bind(2)}));
  EXPECT_EQ(p.next.leases[0].expires, 500);
}

TEST(LeaseRules, AFullTableLosesTheNewestLeaseNeverRenewedNeverAStaticBinding) {
  // 48 static bindings, then two leases; the statics are both older and newer.
  std::vector<Binding> held;
  for (int i = 0; i < 25; ++i) held.push_back(bind(i));
  held.push_back(bind(100));
  for (int i = 25; i < 48; ++i) held.push_back(bind(i));
  held.push_back(bind(101));
  auto two = [](bool renewed0, bool renewed1) {
    LeaseState s = leases_of({bind(100), bind(101)});
    s.leases[0].renewed = renewed0;
    s.leases[1].renewed = renewed1;
    return s;
  };
  struct Case {
    const char* what;
    LeaseState state;
    int lease_goes;  // -1: the lease is refused
    int static_goes;  // for the admin's add and apply
  } cases[] = {
      {"neither renewed: the newer goes", two(false, false), 101, 101},
      {"the newer renewed: the older, never renewed", two(false, true), 100, 100},
      {"the older renewed", two(true, false), 101, 101},
      {"both renewed: a lease is refused, a static binding takes the newer's place", two(true, true), -1, 101},
  };
  for (const Case& c : cases) {
    const LeasePlan p = plan_lease(module_of(held), c.state, {}, event(LeaseEvent::kAdd, bind(102)));
    if (c.lease_goes < 0) {
      EXPECT_TRUE(p.refused) << c.what;
      EXPECT_EQ(steps_text(p.steps), "") << c.what;
      EXPECT_EQ(lease_bindings(p.next), (std::vector<Binding>{bind(100), bind(101)})) << c.what;
      // Remembered: its renewal is a renewal.
      ASSERT_EQ(p.next.removed.size(), 1u) << c.what;
      EXPECT_EQ(p.next.removed[0].binding, bind(102)) << c.what;
    } else {
      EXPECT_FALSE(p.refused) << c.what;
      ASSERT_TRUE(p.evicted) << c.what;
      EXPECT_EQ(p.evicted->binding, bind(c.lease_goes)) << c.what;
      EXPECT_EQ(steps_text(p.steps), "del " + binding_text(bind(c.lease_goes)) + "\nadd " + binding_text(bind(102)) +
                                         "\n")
          << c.what;
      EXPECT_EQ(p.next.leases.back().binding, bind(102)) << c.what;
    }
    LeaseState current = c.state;
    const std::optional<Lease> given_up = give_up_lease_for_static(&current);
    ASSERT_TRUE(given_up) << c.what;
    EXPECT_EQ(given_up->binding, bind(c.static_goes)) << c.what;
    EXPECT_EQ(current.leases.size(), 1u) << c.what;
    EXPECT_EQ(current.removed.back().binding, bind(c.static_goes)) << c.what;
  }
  LeaseState none;
  EXPECT_FALSE(give_up_lease_for_static(&none));

  // All 50 static: refused, nothing written, nothing remembered.
  held.clear();
  for (int i = 0; i < 50; ++i) held.push_back(bind(i));
  LeasePlan p = plan_lease(module_of(held), {}, {}, event(LeaseEvent::kAdd, bind(102)));
  EXPECT_TRUE(p.refused);
  EXPECT_EQ(steps_text(p.steps), "");
  EXPECT_TRUE(p.next.leases.empty());
  EXPECT_TRUE(p.next.removed.empty());
  // A lease remembered for a pair of the static file is no lease to remove.
  p = plan_lease(module_of(held), leases_of({bind(7)}), {bind(7)}, event(LeaseEvent::kOld, bind(102)));
  EXPECT_TRUE(p.refused);
}

TEST(LeaseRules, ARenewingClientOutlastsAFloodAndIsBoundAgainAtItsRenewal) {
  // 48 static bindings and two lease slots: a real client's lease, then a flood.
  std::vector<Binding> held;
  for (int i = 0; i < 48; ++i) held.push_back(bind(i));
  const Binding real = bind(200);
  ModuleState m = module_of(held);
  LeaseState s;
  auto step = [&](LeaseEvent e) {
    const LeasePlan p = plan_lease(m, s, {}, e);
    for (const Step& st : p.steps) m = after_step(m, st);
    s = current_leases(p.next, m, {});
    return p;
  };
  step(event(LeaseEvent::kAdd, real, "real", 1000));
  // Told again as it was (the server's start): nothing changes.
  EXPECT_EQ(steps_text(step(event(LeaseEvent::kOld, real, "", 1000)).steps), "");
  EXPECT_EQ(s.leases[0], (Lease{real, "real", 1000}));
  // Its renewal, a later expiry: the expiry moves on, and the lease is marked renewed.
  const LeaseEvent renewal = event(LeaseEvent::kOld, real, "real", 1060);
  EXPECT_EQ(steps_text(step(renewal).steps), "");
  EXPECT_EQ(s.leases[0], (Lease{real, "real", 1060, true}));
  // A flood of fake leases that end later and are never renewed: each pushes
  // out the previous fake, never the renewed lease.
  for (int i = 0; i < 60; ++i) {
    const LeasePlan p = step(event(LeaseEvent::kAdd, bind(300 + i), "", 1100 + i));
    if (i > 0) {
      ASSERT_TRUE(p.evicted) << i;
      EXPECT_EQ(p.evicted->binding, bind(300 + i - 1)) << i;
    }
    ASSERT_TRUE(m.contains(real)) << i;
  }
  EXPECT_EQ(s.removed.size(), 59u);
  // The end of a removed lease forgets it.
  step(event(LeaseEvent::kDel, bind(300)));
  EXPECT_EQ(s.removed.size(), 58u);
  EXPECT_EQ(s.removed[0].binding, bind(301));
  LeasePlan p;

  // A client removed to make room before it renewed: its renewal binds it
  // again, renewed, pushing out a lease never renewed; told again at the
  // server's start, it stays renewed.
  m = module_of(held_with(held, {bind(300), bind(301)}));
  s = LeaseState{};
  s.leases = {Lease{bind(300), "", 1100}, Lease{bind(301), "", 1101}};
  s.removed = {Lease{real, "real", 1000}};
  p = step(event(LeaseEvent::kOld, real, "", 1060));
  EXPECT_EQ(steps_text(p.steps), "del 02:00:00:00:01:2d 10.0.1.52\nadd 02:00:00:00:00:c8 10.0.0.201\n");
  EXPECT_EQ(s.leases.back(), (Lease{real, "real", 1060, true}));
  EXPECT_EQ(s.removed, (std::vector<Lease>{Lease{bind(301), "", 1101}}));
  EXPECT_EQ(steps_text(step(event(LeaseEvent::kOld, real, "", 1060)).steps), "");
  EXPECT_TRUE(s.find(real)->renewed);
  // Told again as it was, a removed lease is bound again but not renewed.
  s.removed = {Lease{bind(400), "", 1200}};
  step(event(LeaseEvent::kOld, bind(400), "", 1200));
  EXPECT_EQ(s.leases.back(), (Lease{bind(400), "", 1200}));
  EXPECT_EQ(s.removed, (std::vector<Lease>{Lease{bind(300), "", 1100}}));
}

// Three cycles of two-minute leases, a second a step: 44 static bindings, two
// incumbent clients bound before the flood and renewing at half their lease,
// then 100 fake clients, one a second, that renew or never do, a real
// newcomer in the middle of the flood, and the admin's add at the end.
TEST(LeaseRules, IncumbentsAndStaticsOutlastEveryFlood) {
  struct Case {
    const char* what;
    bool fakes_renew;
    int incumbents_renew_at;  // seconds into their lease
    bool newcomer_bound_at_end;
  } cases[] = {
      {"fakes that never renew", false, 60, true},
      {"fakes that renew", true, 60, false},
  };
  constexpr int64_t kLease = 120;
  for (const Case& c : cases) {
    std::vector<Binding> statics;
    for (int i = 0; i < 44; ++i) statics.push_back(bind(i));
    ModuleState m = module_of(statics);
    LeaseState s;
    int refusals = 0;
    auto tell = [&](LeaseEvent::Action a, const Binding& b, int64_t t, bool& refused) {
      const LeasePlan p = plan_lease(m, s, statics, event(a, b, "", t + kLease), t);
      for (const Step& st : p.steps) m = after_step(m, st);
      s = current_leases(p.next, m, statics);
      refused = p.refused;
      return p;
    };
    const Binding incumbents[] = {bind(200), bind(201)}, newcomer = bind(202);
    std::map<int, int64_t> granted;  // client number: when its lease was last granted
    bool refused = false;
    for (int k = 0; k < 2; ++k) {
      tell(LeaseEvent::kAdd, incumbents[k], k, refused);
      granted[200 + k] = k;
    }
    int missed = 0, statics_missed = 0;
    for (int64_t t = 10; t < 10 + 3 * kLease; ++t) {
      // Renewals, as a client makes them: the same lease told again, later.
      for (auto& g : granted) {
        const bool incumbent = g.first == 200 || g.first == 201;
        const int64_t at = incumbent ? c.incumbents_renew_at : g.first == 202 ? 60 : c.fakes_renew ? 60 : 1 << 30;
        if (t - g.second == at) {
          g.second = t;
          tell(LeaseEvent::kOld, bind(g.first), t, refused);
          refusals += refused;
        }
      }
      if (t >= 20 && t < 120) {
        tell(LeaseEvent::kAdd, bind(300 + static_cast<int>(t - 20)), t, refused);
        granted[300 + static_cast<int>(t - 20)] = t;
      }
      if (t == 70) {
        tell(LeaseEvent::kAdd, newcomer, t, refused);
        granted[202] = t;
      }
      for (const Binding& b : incumbents) missed += !m.contains(b);
      for (const Binding& b : statics) statics_missed += !m.contains(b);
      ASSERT_LE(m.bindings.size(), m.capacity);
    }
    EXPECT_EQ(missed, 0) << c.what;
    EXPECT_EQ(statics_missed, 0) << c.what;
    EXPECT_EQ(m.contains(newcomer), c.newcomer_bound_at_end) << c.what;
    // Never-renewing fakes ended long ago; renewing ones hold the table, and the newcomer is refused.
    if (!c.fakes_renew) {
      EXPECT_EQ(s.leases.size(), 3u) << c.what;
    } else {
      EXPECT_GT(refusals, 0) << c.what;
    }

    // The admin's add in a full table: a lease binding goes, the newest, never an incumbent.
    while (m.bindings.size() < m.capacity) {
      tell(LeaseEvent::kAdd, bind(500 + static_cast<int>(m.bindings.size())), 10 + 3 * kLease, refused);
    }
    LeaseState current = current_leases(s, m, statics);
    const std::optional<Lease> given_up = give_up_lease_for_static(&current);
    ASSERT_TRUE(given_up) << c.what;
    EXPECT_NE(given_up->binding, incumbents[0]) << c.what;
    EXPECT_NE(given_up->binding, incumbents[1]) << c.what;
  }
}

// The table is full at the module's size, whatever it is: 4,096 bindings, all
// but two static, make a new lease take the place of the newest lease binding
// never renewed, and a table one larger takes it beside them; apply keeps as
// many lease bindings as fit beside the file's.
TEST(LeaseRules, TheSeniorityRuleFollowsTheModulesSize) {
  std::vector<Binding> statics;
  for (int i = 0; i < 4094; ++i) statics.push_back(bind(i));
  const Binding older = bind(5000), newer = bind(5001), newcomer = bind(5002);
  const LeaseState leases = leases_of({older, newer});
  for (const size_t capacity : {size_t{4096}, size_t{4097}}) {
    ModuleState m = module_of(held_with(statics, {older, newer}));
    m.capacity = capacity;
    const LeasePlan p = plan_lease(m, leases, statics, event(LeaseEvent::kAdd, newcomer));
    EXPECT_FALSE(p.refused) << capacity;
    EXPECT_EQ(steps_text(p.steps), std::string(capacity == 4096 ? "del 02:00:00:00:13:89 10.0.20.2\n" : "") +
                                       "add 02:00:00:00:13:8a 10.0.20.3\n")
        << capacity;
    // A file of one static binding more leaves room for one lease binding, or two.
    const std::vector<Binding> file = held_with(statics, {bind(6000)});
    EXPECT_EQ(lease_bindings(leases_kept_by_apply(leases, m, file)).size(), capacity - file.size()) << capacity;
  }
}

TEST(LeaseRules, ALeaseEndsAtItsRecordedExpiry) {
  const ModuleState m = module_of({bind(1), bind(2), bind(3), bind(4)});
  LeaseState s;
  s.leases = {Lease{bind(2), "a", 100}, Lease{bind(3), "b", kExpiryNever}, Lease{bind(4), "c", kExpiryUnknown}};
  s.removed = {Lease{bind(5), "", 90}, Lease{bind(6), "", 200}};
  struct Case {
    int64_t now;
    const char* steps;
    size_t removed_left;
  } cases[] = {
      {100, "", 1u},  // its last second: not ended yet
      {101, "del 02:00:00:00:00:02 10.0.0.3\n", 1u},
      {kNoClock, "", 2u},
  };
  for (const Case& c : cases) {
    const LeasePlan p = plan_expiry(m, s, {}, c.now);
    EXPECT_EQ(steps_text(p.steps), c.steps) << c.now;
    EXPECT_EQ(p.expired.size(), std::string(c.steps).empty() ? 0u : 1u) << c.now;
    EXPECT_EQ(p.next.removed.size(), c.removed_left) << c.now;
  }
  // At a lease event the ended go first; the event's own lease is as told.
  LeasePlan p = plan_lease(m, s, {}, event(LeaseEvent::kOld, bind(7), "", 500), 150);
  EXPECT_EQ(steps_text(p.steps), "del 02:00:00:00:00:02 10.0.0.3\nadd 02:00:00:00:00:07 10.0.0.8\n");
  ASSERT_EQ(p.expired.size(), 1u);
  EXPECT_EQ(p.expired[0].hostname, "a");
  p = plan_lease(m, s, {}, event(LeaseEvent::kOld, bind(2), "", 400), 150);
  EXPECT_EQ(steps_text(p.steps), "");
  EXPECT_EQ(p.next.find(bind(2))->expires, 400);
  EXPECT_TRUE(p.next.find(bind(2))->renewed);
  // Without a clock (the old entry point), nothing ends.
  p = plan_lease(m, s, {}, event(LeaseEvent::kOld, bind(7), "", 500));
  EXPECT_EQ(steps_text(p.steps), "add 02:00:00:00:00:07 10.0.0.8\n");
}

TEST(LeaseRules, OldWithANewAddressReplacesTheMacsLeaseBinding) {
  const Binding was = bind(5, 20), now = bind(5, 21), other = bind(6);
  const ModuleState m = module_of({bind(1), was, other});
  LeasePlan p = plan_lease(m, leases_of({was, other}), {}, event(LeaseEvent::kOld, now, "pc"));
  EXPECT_EQ(steps_text(p.steps), "del 02:00:00:00:00:05 10.0.0.20\nadd 02:00:00:00:00:05 10.0.0.21\n");
  EXPECT_EQ(lease_bindings(p.next), (std::vector<Binding>{other, now}));
  // add binds the pair beside the MAC's other one; a static pair of that MAC stays.
  p = plan_lease(m, leases_of({other}), {}, event(LeaseEvent::kOld, now));
  EXPECT_EQ(steps_text(p.steps), "add 02:00:00:00:00:05 10.0.0.21\n");
  p = plan_lease(m, leases_of({was, other}), {}, event(LeaseEvent::kAdd, now));
  EXPECT_EQ(steps_text(p.steps), "add 02:00:00:00:00:05 10.0.0.21\n");
}

TEST(LeaseRules, DelRemovesOnlyALeaseThatIsNotStatic) {
  const ModuleState m = module_of({bind(1), bind(2), bind(3)});
  struct Case {
    const char* what;
    LeaseState state;
    std::vector<Binding> statics;
    const char* steps;
  } cases[] = {
      {"a lease", leases_of({bind(2), bind(3)}), {}, "del 02:00:00:00:00:02 10.0.0.3\n"},
      {"a lease also in the static file", leases_of({bind(2), bind(3)}), {bind(2)}, ""},
      {"bound, but not by a lease", leases_of({bind(3)}), {}, ""},
      {"not bound at all", leases_of({bind(9)}), {}, ""},
  };
  for (const Case& c : cases) {
    const LeasePlan p = plan_lease(m, c.state, c.statics, event(LeaseEvent::kDel, c.what[0] == 'n' ? bind(9) : bind(2)));
    EXPECT_EQ(steps_text(p.steps), c.steps) << c.what;
    EXPECT_EQ(p.next.find(bind(2)), nullptr) << c.what;
    EXPECT_EQ(p.next.find(bind(9)), nullptr) << c.what;
  }
  // A lease for a static pair that someone unbound binds it, and it stays static.
  const LeasePlan p = plan_lease(module_of({bind(1)}), {}, {bind(2)}, event(LeaseEvent::kAdd, bind(2)));
  EXPECT_EQ(steps_text(p.steps), "add 02:00:00:00:00:02 10.0.0.3\n");
  EXPECT_TRUE(p.next.leases.empty());
}

TEST(LeaseRules, ApplyKeepsTheLeasesThatFitBesideTheFile) {
  std::vector<Binding> file, held;
  for (int i = 0; i < 47; ++i) file.push_back(bind(i));
  held = {bind(100), bind(101), bind(102), bind(103), bind(3)};
  // bind(103) is no longer bound; bind(3) is in the file, so static now.
  const LeaseState s = leases_of({bind(100), bind(101), bind(102), bind(103), bind(3)});
  held.erase(held.begin() + 3);
  EXPECT_EQ(lease_bindings(leases_kept_by_apply(s, module_of(held), file)),
            (std::vector<Binding>{bind(100), bind(101), bind(102)}));
  file.push_back(bind(47));
  EXPECT_EQ(lease_bindings(leases_kept_by_apply(s, module_of(held), file)),
            (std::vector<Binding>{bind(100), bind(101)}));
}

// The snooper's events: an end judged on the lease state as it is when the
// event is applied, and a renewal as the snooper judged it.
TEST(LeaseRules, TheSnoopersEndsAndRenewals) {
  const ModuleState m = module_of({bind(1), bind(2)});
  LeaseState s;
  s.leases = {Lease{bind(1), "", 100, false, "port3"}, Lease{bind(2), "", 400}};
  const LeaseEvent end{LeaseEvent::kEnd, Lease{bind(2), "", 100}};
  // bind(2)'s end was seen at 100, but the lease state has it renewed to 400 since.
  LeasePlan p = plan_lease(m, s, {}, end, 150);
  EXPECT_EQ(steps_text(p.steps), "del 02:00:00:00:00:01 10.0.0.2\n");
  EXPECT_TRUE(p.next.find(bind(2)));
  EXPECT_EQ(steps_text(plan_lease(m, s, {}, end, 401).steps),
            "del 02:00:00:00:00:01 10.0.0.2\ndel 02:00:00:00:00:02 10.0.0.3\n");

  struct Case {
    bool judged, renewed;
    bool want;
  } cases[] = {{false, false, true}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    const LeaseEvent later{LeaseEvent::kOld, Lease{bind(1), "", 99, c.renewed}, c.judged};
    LeaseState known = s;
    known.leases[0].expires = 50;
    p = plan_lease(m, known, {}, later, 40);
    ASSERT_TRUE(p.next.find(bind(1)));
    EXPECT_EQ(p.next.find(bind(1))->renewed, c.want) << c.judged << c.renewed;
    EXPECT_EQ(p.next.find(bind(1))->port, "port3") << "an event without a port keeps the lease's";
  }
}

TEST(LeaseState, ReadsBackWhatItWritesAndSkipsWhatItCannotRead) {
  LeaseState s;
  s.leases = {Lease{bind(1), "laptop", 1766584805}, Lease{bind(2), "", kExpiryUnknown, true},
              Lease{bind(3), "tv", 0, false, "eth1.10"}};
  s.removed = {Lease{bind(4), "", 17}, Lease{bind(5), "pc", 18, true, "port5"}};
  const std::string text = format_lease_state(s);
  EXPECT_EQ(text,
            "# arpfilterctl's lease bindings, oldest first, their ends in seconds of the boot clock: [removed] MAC "
            "IPV4 EXPIRES HOSTNAME [renewed]\n"
            "02:00:00:00:00:01 10.0.0.2 1766584805 laptop\n"
            "02:00:00:00:00:02 10.0.0.3 - - renewed\n"
            "02:00:00:00:00:03 10.0.0.4 0 tv on eth1.10\n"
            "removed 02:00:00:00:00:04 10.0.0.5 17 -\n"
            "removed 02:00:00:00:00:05 10.0.0.6 18 pc renewed on port5\n");
  EXPECT_TRUE(parse_lease_state(text) == s);
  EXPECT_TRUE(parse_lease_state(text, 1766000000) == s);  // the boot clock's: as they are
  // A file from before the ends were on the boot clock: its wall clock ends
  // taken to it, one without end kept so, and none made endless.
  const LeaseState old = parse_lease_state(
      "# arpfilterctl's lease bindings, oldest first: [removed] MAC IPV4 EXPIRES HOSTNAME [renewed]\n"
      "02:00:00:00:00:01 10.0.0.2 1766584805 laptop\n"
      "02:00:00:00:00:03 10.0.0.4 0 tv\n"
      "02:00:00:00:00:06 10.0.0.7 1766000000 -\n"
      "removed 02:00:00:00:00:04 10.0.0.5 1766000017 -\n",
      1766000000);
  ASSERT_EQ(old.leases.size(), 3u);
  EXPECT_EQ(old.leases[0].expires, 584805);
  EXPECT_EQ(old.leases[1].expires, kExpiryNever);
  EXPECT_EQ(old.leases[2].expires, 1);
  EXPECT_EQ(old.removed.at(0).expires, 17);
  const LeaseState odd = parse_lease_state(
      "02:00:00:00:00:01 10.0.0.2 1 a\n"
      "02:00:00:00:00:01 10.0.0.2 2 again\n"
      "02:00:00:00:00:05 10.0.0.2 soon x\n"
      "02:00:00:00:00:06 10.0.0.300 1 x\n"
      "02:00:00:00:00:07 10.0.0.7 1 two words\n"
      "02:00:00:00:00:08 10.0.0.8 1 b\xff\n"
      "02:00:00:00:00:0a 10.0.0.10 1 x soon\n"
      "02:00:00:00:00:0b 10.0.0.11 1 x on\n"
      "02:00:00:00:00:0c 10.0.0.12 1 x on a/b\n"
      "02:00:00:00:00:0d 10.0.0.13 1 x on port-name-of-16b\n"
      "02:00:00:00:00:0e 10.0.0.14 1 x renewed on p1 more\n"
      "02:00:00:00:00:0f 10.0.0.15 1 x on p1 renewed\n"
      "02:00:00:00:00:10 10.0.0.16 1 x renewed on p1\n"
      "02:00:00:00:00:09 10.0.0.9");
  ASSERT_EQ(odd.leases.size(), 3u);
  EXPECT_EQ(odd.leases[0], (Lease{bind(1), "a", 1}));
  EXPECT_EQ(odd.leases[1].hostname, "");  // not a host name: not kept
  EXPECT_EQ(odd.leases[2], (Lease{bind(16, 16), "x", 1, true, "p1"}));
}

TEST(LeaseArgsTest, TheServersWordsAndEnvironment) {
  std::map<std::string, std::string> env;
  auto getenv = [&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  LeaseEvent e{};
  std::string error;
  env["DNSMASQ_LEASE_EXPIRES"] = "1766584805";
  ASSERT_EQ(parse_lease_args({"add", "02:00:00:00:00:01", "10.0.0.2", "laptop"}, getenv, 7, &e, &error),
            LeaseArgs::kEvent);
  EXPECT_EQ(e.action, LeaseEvent::kAdd);
  EXPECT_EQ(e.lease, (Lease{bind(1), "laptop", 1766584805}));
  env.clear();
  env["DNSMASQ_TIME_REMAINING"] = "3600";
  ASSERT_EQ(parse_lease_args({"del", "02:00:00:00:00:01", "10.0.0.2"}, getenv, 7, &e, &error), LeaseArgs::kEvent);
  EXPECT_EQ(e.action, LeaseEvent::kDel);
  EXPECT_EQ(e.lease, (Lease{bind(1), "", 3607}));
  env.clear();
  ASSERT_EQ(parse_lease_args({"old", "02:00:00:00:00:01", "10.0.0.2", "bad name"}, getenv, 7, &e, &error),
            LeaseArgs::kEvent);
  EXPECT_EQ(e.lease, (Lease{bind(1), "", kExpiryUnknown}));

  for (std::vector<std::string> w : std::vector<std::vector<std::string>>{
           {"init"}, {"tftp", "1024", "10.0.0.2", "/boot/x"}, {"arp", "02:00:00:00:00:01", "10.0.0.2"},
           {"arp-old", "02:00:00:00:00:01", "10.0.0.2"}, {"add", "00:01:00:01:2a:2b:2c:2d", "fd00::5", "h"}})
    EXPECT_EQ(parse_lease_args(w, getenv, 7, &e, &error), LeaseArgs::kIgnored) << w[0];

  EXPECT_EQ(parse_lease_args({}, getenv, 7, &e, &error), LeaseArgs::kBad);
  EXPECT_EQ(parse_lease_args({"add", "02:00:00:00:00:01"}, getenv, 7, &e, &error), LeaseArgs::kBad);
  EXPECT_EQ(error, "'add' takes MAC IP [HOSTNAME]");
  EXPECT_EQ(parse_lease_args({"add", "06-02:00:00:00:00:01", "10.0.0.2"}, getenv, 7, &e, &error), LeaseArgs::kBad);
  EXPECT_EQ(error, "'06-02:00:00:00:00:01' is not a MAC address: expected " + std::string(kMacExpected));
}

}  // namespace
}  // namespace ctl
