#include <algorithm>
#include <deque>
#include <random>

#include "base/lock_guard.h"
#include "platform/host/kernel/host_kernel.h"
#include "table/binding_table.h"
#include "tests/unit/fixture.h"

namespace aftest {
namespace {

uint32_t ip_word(const Ip& ip) { return af::ip_from_bytes(ip.data()); }

class TableTest : public ModuleTest {
 protected:
  // The lock is gone once the caller has the pointer, so the tests compare it with null or another
  // address and never read through it.
  static const af_node* find(const Binding& b) {
    af::ReadLock guard(garpfilterLock);
    return __af_find_node(b.first.data(), ip_word(b.second));
  }
  // As the command interpreter does: add only what is absent.
  static void add(const Binding& b) {
    // One hold of the write lock covers lookup and insertion, so no other writer can slip the same
    // key in between.
    af::WriteLockBh guard(garpfilterLock);
    if (__af_find_node(b.first.data(), ip_word(b.second)) == nullptr) af_add_node(b.first.data(), ip_word(b.second));
  }
  // As a writer does: its removal lines are printed after the write side.
  static void remove(const Binding& b) {
    // Taken first and so released last: the table lock is dropped while this one is still held.
    af::WritersLock writers(garpfilterWritersLock);
    af::WriteLockBh guard(garpfilterLock);
    af_remove_node(b.first.data(), ip_word(b.second));
  }
  static void remove_all() {
    af::WritersLock writers(garpfilterWritersLock);
    af::WriteLockBh guard(garpfilterLock);
    af_remove_all();
  }
};

// Long random sequences against a model: a list newest first, the oldest
// dropped at 50, a present key keeping its age.
TEST_F(TableTest, MatchesModelOverRandomSequences) {
  std::mt19937 rng(20261223);
  std::deque<Binding> model;
  for (int step = 0; step < 20000; ++step) {
    const Binding b = binding(rng() % 90);  // enough keys to fill, evict and hit present keys
    const unsigned op = rng() % 100;
    if (op < 60) {
      add(b);
      if (std::find(model.begin(), model.end(), b) == model.end()) {
        if (model.size() == KS_MAX_BINDINGS_DEFAULT) model.pop_back();
        model.push_front(b);
      }
    } else if (op < 99) {
      remove(b);
      model.erase(std::remove(model.begin(), model.end(), b), model.end());
    } else {
      remove_all();
      model.clear();
    }
    ASSERT_EQ(bindings(), std::vector<Binding>(model.begin(), model.end())) << "after step " << step;
    if (step % 97 == 0) {
      expect_table_invariants();
      if (HasFailure()) return;
    }
    log();
  }
  expect_table_invariants();
}

TEST_F(TableTest, FullTableReplacesOldestSilently) {
  for (uint32_t i = 0; i < 50; ++i) add(binding(i));
  log();
  add(binding(50));
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(bindings().size(), 50u);
  EXPECT_EQ(find(binding(0)), nullptr);
  EXPECT_NE(find(binding(1)), nullptr);
  EXPECT_EQ(bindings().front(), binding(50));
  expect_table_invariants();
}

TEST_F(TableTest, PresentKeyKeepsItsAge) {
  for (uint32_t i = 0; i < 50; ++i) add(binding(i));
  add(binding(0));  // present: changes nothing, still the oldest
  add(binding(50));
  // Had the second add of binding(0) made it the newest, binding(1) would be the one evicted.
  EXPECT_EQ(find(binding(0)), nullptr);
  EXPECT_NE(find(binding(1)), nullptr);
}

TEST_F(TableTest, SameMacOrSameAddressAreIndependentBindings) {
  const Binding a{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {192, 168, 1, 1}};
  const Binding same_mac{a.first, {192, 168, 1, 2}};
  const Binding same_ip{{0x11, 0x22, 0x33, 0x44, 0x55, 0x67}, a.second};
  add(a);
  add(same_mac);
  add(same_ip);
  remove(same_mac);
  EXPECT_NE(find(a), nullptr);
  EXPECT_EQ(find(same_mac), nullptr);
  EXPECT_NE(find(same_ip), nullptr);
}

TEST_F(TableTest, RemoveLogsOnlyWhatItRemoves) {
  const Binding a{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {192, 168, 1, 1}};
  remove(a);
  EXPECT_TRUE(log().empty());
  add(a);
  remove(a);
  // The address prints as a hex word with its first byte lowest: c0 a8 01 01 comes out as 101a8c0,
  // without the leading zero.
  EXPECT_EQ(log(), std::vector<std::string>{"maclimit remove node: 11:22:33:44:55:66, ip= 101a8c0\r\n"});
}

TEST_F(TableTest, NextAddReusesTheNodeJustFreed) {
  for (uint32_t i = 0; i < 10; ++i) add(binding(i));
  // Forty other nodes are free by then, so getting this address back shows that the latest freed
  // node is handed out first.
  const af_node* freed = find(binding(4));
  remove(binding(4));
  add(binding(99));
  EXPECT_EQ(find(binding(99)), freed);
}

TEST_F(TableTest, RemoveAllLogsNewestFirstAndFreesEverything) {
  remove_all();
  EXPECT_TRUE(log().empty());
  std::vector<std::string> expected;
  for (uint32_t i = 0; i < 50; ++i) {
    add(binding(i));
    expected.insert(expected.begin(), remove_line(binding(i)));
  }
  log();
  remove_all();
  EXPECT_EQ(log(), expected);
  EXPECT_TRUE(bindings().empty());
  expect_table_invariants();
}

// The largest table the load takes: filled, its oldest replaced silently, a
// removal's node taken next, and a flush that logs every binding, newest
// first, after the write side (the stand-in counts lines printed under it).
TEST_F(TableTest, LargestTableKeepsEveryRule) {
  restart_with_capacity(kAfMaxNodeCount);
  std::vector<std::string> expected;
  for (uint32_t i = 0; i <= kAfMaxNodeCount; ++i) {
    add(binding(i));
    expected.insert(expected.begin(), remove_line(binding(i)));
  }
  expected.pop_back();
  EXPECT_EQ(bindings().size(), size_t{kAfMaxNodeCount});
  EXPECT_EQ(find(binding(0)), nullptr);
  EXPECT_NE(find(binding(1)), nullptr);
  EXPECT_NE(find(binding(kAfMaxNodeCount)), nullptr);
  expect_table_invariants();
  log();
  remove_all();
  EXPECT_TRUE(log() == expected);
  EXPECT_EQ(hostk::printk_under_write_lock(), 0);
  EXPECT_TRUE(bindings().empty());
  expect_table_invariants();
}

}  // namespace
}  // namespace aftest
