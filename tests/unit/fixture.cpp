#include "tests/unit/fixture.h"

#include <cstdio>

#include "module/arp_filter.h"
#include "base/kernel_services.h"
#include "base/lock_guard.h"
#include "platform/host/kernel/host_kernel.h"
#include "table/binding_table.h"
#include "tests/support/table_check.h"

namespace aftest {

void ModuleTest::SetUp() {
  hostk::reboot();
  ASSERT_TRUE(af_table_alloc(KS_MAX_BINDINGS_DEFAULT));
  arpfilter_init();
  ASSERT_EQ(s_flags, 1);
  hostk::take_log();
}

void ModuleTest::TearDown() {
  arpfilter_deinit();
  af_table_free();
  // Taken after deinit and the free, so a warning raised by tear-down itself fails the test too.
  EXPECT_TRUE(hostk::take_warnings().empty());
  hostk::reboot();
}

void ModuleTest::restart() {
  arpfilter_deinit();
  arpfilter_init();
  hostk::take_log();
}

void ModuleTest::restart_with_capacity(uint32_t count) {
  arpfilter_deinit();
  af_table_free();
  ASSERT_TRUE(af_table_alloc(count));
  arpfilter_init();
  hostk::take_log();
}

long ModuleTest::write(const std::string& text) {
  return proc_arpfilter_write(nullptr, text.data(), text.size(), nullptr);
}

std::vector<std::string> ModuleTest::log() { return hostk::take_log(); }

std::string ModuleTest::listing(size_t chunk) {
  file* f = nullptr;
  EXPECT_EQ(hostk::vfs_open("/proc/arp_security/arpfilter", hostk::kRead, &f), 0);
  if (f == nullptr) return "";
  std::string text;
  std::vector<char> buf(chunk);
  // A read error ends the loop just as the end of the file does, so the text then comes back
  // short.
  for (long n; (n = hostk::vfs_read(f, buf.data(), chunk)) > 0;) text.append(buf.data(), static_cast<size_t>(n));
  hostk::vfs_close(f);
  return text;
}

std::vector<Binding> ModuleTest::bindings() {
  std::vector<Binding> out;
  af::ReadLock guard(garpfilterLock);
  af_for_each_binding([&out](const uint8_t* mac, uint32_t ip) {
    Binding b;
    std::copy(mac, mac + 6, b.first.begin());
    __builtin_memcpy(b.second.data(), &ip, 4);
    out.push_back(b);
  });
  return out;
}

namespace {
struct nf_hook_ops* const kForwardHook[] = {&l_arpfilter};
}  // namespace

int ModuleTest::init_hook() {
  ks_nf_hook_ops_fill(&l_arpfilter, KS_NFPROTO_BRIDGE, KS_NF_BR_FORWARD, KS_NF_BR_PRI_FILTER_BRIDGED, 0);
  return ks_nf_register_hooks(kForwardHook, 1);
}

void ModuleTest::fini_hook() { ks_nf_unregister_hooks(kForwardHook, 1); }

int ModuleTest::filter_enabled() { return af_filter_enabled_unlocked(); }

void ModuleTest::expect_table_invariants() {
  const std::string broken = table_check();
  EXPECT_TRUE(broken.empty()) << broken;
}

std::string command(const Binding& b, int type) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %u.%u.%u.%u %d\n", mac_text(b.first).c_str(), b.second[0], b.second[1],
                b.second[2], b.second[3], type);
  return text;
}

Binding binding(uint32_t n) {
  // Never ff:ff:ff:ff:ff:ff / 255.255.255.255, the control key.
  return {Mac{0x02, 0x00, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
              static_cast<uint8_t>(n * 7)},
          Ip{10, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), static_cast<uint8_t>(n % 251 + 1)}};
}

std::string mac_text(const Mac& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

static uint32_t log_value(const Ip& ip) {
  return uint32_t{ip[0]} | uint32_t{ip[1]} << 8 | uint32_t{ip[2]} << 16 | uint32_t{ip[3]} << 24;
}

std::string add_line(const Binding& b) {
  char text[80];
  std::snprintf(text, sizeof text, "affilter add node: %s, ip= %x\n", mac_text(b.first).c_str(), log_value(b.second));
  return text;
}

std::string remove_line(const Binding& b) {
  char text[80];
  std::snprintf(text, sizeof text, "maclimit remove node: %s, ip= %x\r\n", mac_text(b.first).c_str(),
                log_value(b.second));
  return text;
}

}  // namespace aftest
