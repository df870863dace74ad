/*
 * Pins the bucket numbers of the table's hash, both for whole MACs and bindings and for keys of
 * zero to three bytes worked out by hand. A change to the hash that moves entries to other buckets
 * shows up here.
 */
#include <gtest/gtest.h>

#include "table/af_hash.h"

namespace {

struct HashCase {
  uint8_t mac[6];
  uint8_t ip[4];
  uint32_t mac_bucket;
  uint32_t binding_bucket;
};

const HashCase kCases[] = {
    {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {192, 168, 1, 1}, 114, 186},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {255, 255, 255, 255}, 119, 99},
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0, 0, 0, 0}, 78, 39},
    {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {10, 0, 0, 1}, 127, 146},
};

TEST(BucketHash, KnownBuckets) {
  for (const HashCase& c : kCases) {
    EXPECT_EQ(af_hlist_index(c.mac, 6, 0), c.mac_bucket) << "mac " << int{c.mac[0]};
    EXPECT_EQ(af_binding_bucket(c.mac, c.ip), c.binding_bucket) << "mac " << int{c.mac[0]};
  }
}

// Every remainder length folds its bytes in the documented order, without a mix.
TEST(BucketHash, TailBytesFoldedWithoutMix) {
  const uint8_t k[3] = {0x01, 0x02, 0x03};
  // An empty key returns the start value, 7, unchanged.
  EXPECT_EQ(af_hlist_index(k, 0, 7), 7u);
  EXPECT_EQ(af_hlist_index(k, 1, 7), (7u + 1 + 0x01) % 200);
  // Worked out: 7 + 2 = 9, xor 0x200 is 521, plus 1 is 522, and modulo 200 leaves bucket 122.
  EXPECT_EQ(af_hlist_index(k, 2, 7), (((7u + 2) ^ (0x02u << 8)) + 0x01) % 200);
  EXPECT_EQ(af_hlist_index(k, 3, 7), ((((7u + 3) + (0x03u << 16)) ^ (0x02u << 8)) + 0x01) % 200);
}

constexpr uint8_t kMac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Fails the build, not the test run, if the hash stops being a constant expression.
static_assert(af_hlist_index(kMac, 6, 0) == 114, "the hash is usable at compile time");

}  // namespace
