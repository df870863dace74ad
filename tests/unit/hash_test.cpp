#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "table/af_hash.h"

namespace {

// Known values of the mix, as remainders of 200: the MAC's with seed 0, and
// the address's seeded with that remainder.
struct HashCase {
  uint8_t mac[6];
  uint8_t ip[4];
  uint32_t mac_mod_200;
  uint32_t ip_mod_200;
};

const HashCase kCases[] = {
    {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {192, 168, 1, 1}, 114, 186},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {255, 255, 255, 255}, 119, 99},
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0, 0, 0, 0}, 78, 39},
    {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {10, 0, 0, 1}, 127, 146},
};

TEST(BucketHash, KnownValues) {
  for (const HashCase& c : kCases) {
    EXPECT_EQ(af_hlist_hash(c.mac, 6, 0) % 200, c.mac_mod_200) << "mac " << int{c.mac[0]};
    EXPECT_EQ(af_hlist_hash(c.ip, 4, c.mac_mod_200) % 200, c.ip_mod_200) << "mac " << int{c.mac[0]};
    EXPECT_EQ(af_binding_hash(c.mac, c.ip), af_hlist_hash(c.ip, 4, af_hlist_hash(c.mac, 6, 0)));
  }
}

// Every remainder length folds its bytes in the documented order, without a mix.
TEST(BucketHash, TailBytesFoldedWithoutMix) {
  const uint8_t k[3] = {0x01, 0x02, 0x03};
  EXPECT_EQ(af_hlist_hash(k, 0, 7), 7u);
  EXPECT_EQ(af_hlist_hash(k, 1, 7), 7u + 1 + 0x01);
  EXPECT_EQ(af_hlist_hash(k, 2, 7), ((7u + 2) ^ (0x02u << 8)) + 0x01);
  EXPECT_EQ(af_hlist_hash(k, 3, 7), (((7u + 3) + (0x03u << 16)) ^ (0x02u << 8)) + 0x01);
}

// The table's buckets are the hash's low bits: over a network's worth of
// bindings (a /16's addresses, each with its own MAC) the fullest of 65,536
// buckets holds only a few, as a random spread would.
TEST(BucketHash, LowBitsSpreadANetwork) {
  std::vector<uint8_t> per_bucket(65536);
  for (uint32_t i = 0; i < 16384; ++i) {
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, uint8_t(i >> 8), uint8_t(i)};
    const uint8_t ip[4] = {10, 1, uint8_t(i >> 8), uint8_t(i)};
    ++per_bucket[af_binding_hash(mac, ip) & 65535];
  }
  EXPECT_LE(*std::max_element(per_bucket.begin(), per_bucket.end()), 6);
}

constexpr uint8_t kMac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
static_assert(af_hlist_hash(kMac, 6, 0) % 200 == 114, "the hash is usable at compile time");

}  // namespace
