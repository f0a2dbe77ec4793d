/*
 * Runs the shared secret store contract against the in-memory store, through a maker that hands
 * the suite a new object, then checks the exact status that probe returns.
 */
#include "store/memory_secret_store.h"

#include <gtest/gtest.h>

#include "store/secret_store_contract.h"

namespace zv::store {
namespace {

// The contract's two pointer arguments have no use here and are ignored.
struct MemoryMaker {
  static std::unique_ptr<SecretStore> make(std::string*, bool*) { return std::make_unique<MemorySecretStore>(); }
};

}  // namespace
}  // namespace zv::store

namespace zv::store::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, SecretStoreContract, ::testing::Types<MemoryMaker>);
}  // namespace zv::store::testing

namespace zv::store {
namespace {

TEST(MemorySecretStore, ProbeNamesTheBackend) {
  MemorySecretStore s;
  ASSERT_TRUE(s.set("x", "y").has_value());
  EXPECT_EQ(s.probe(), (KeychainStatus{"In-memory (tests)", std::nullopt, true}));
}

}  // namespace
}  // namespace zv::store
