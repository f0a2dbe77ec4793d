#pragma once

// The behaviour every SecretStore owes its callers, as a typed test suite.
// A binary instantiates it with a maker type:
//   struct Maker {
//     static std::unique_ptr<SecretStore> make(std::string* why, bool* must_fail);
//   };
// `make` answers null when its store is absent, saying why and whether that
// fails the test rather than skipping it.

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/secrets.h"
#include "store/store.h"
#include "testing/matchers.h"
#include "testing/skip.h"

namespace zv::store::testing {

template <class Maker>
class SecretStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool must_fail = false;
    store_ = Maker::make(&why, &must_fail);
    if (!store_) {
      if (must_fail) FAIL() << why;
      ZV_PEER_SKIP() << why;
    }
  }
  void TearDown() override {
    if (!store_) return;
    for (const auto& n : names_) (void)store_->remove(n);
  }
  // A fresh entry name per use, so that runs against a real keyring never meet.
  std::string name() {
    names_.push_back("contract:" + new_id().value());
    return names_.back();
  }

  std::unique_ptr<SecretStore> store_;
  std::vector<std::string> names_;
};

TYPED_TEST_SUITE_P(SecretStoreContract);

TYPED_TEST_P(SecretStoreContract, MissingEntryReadsAsNoneAndDeletes) {
  if (!this->store_) return;
  const std::string n = this->name();
  auto got = this->store_->get(n);
  ASSERT_THAT(got, zv::testing::IsOk());
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_THAT(this->store_->remove(n), zv::testing::IsOk());
  auto status = this->store_->probe();
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, std::nullopt);
}

TYPED_TEST_P(SecretStoreContract, SetReplacesAndDeleteRemoves) {
  if (!this->store_) return;
  const std::string n = this->name();
  ASSERT_THAT(this->store_->set(n, "first"), zv::testing::IsOk());
  ASSERT_THAT(this->store_->set(n, "second"), zv::testing::IsOk());
  EXPECT_EQ(this->store_->get(n).value(), "second");
  ASSERT_THAT(this->store_->remove(n), zv::testing::IsOk());
  EXPECT_EQ(this->store_->get(n).value(), std::nullopt);
}

TYPED_TEST_P(SecretStoreContract, SecretsRoundTripByteForByte) {
  if (!this->store_) return;
  const std::string cases[] = {
      std::string(),                                 // empty: the empty text, not none
      "\xF0\x9F\x94\x91 key \xE2\x82\xAC",            // outside the BMP and a euro sign
      std::string("before\0after", 12),              // an embedded NUL
      std::string(1281, 'x'),                        // longer than some platforms allow
  };
  for (const auto& secret : cases) {
    const std::string n = this->name();
    ASSERT_THAT(this->store_->set(n, secret), zv::testing::IsOk());
    auto got = this->store_->get(n);
    ASSERT_THAT(got, zv::testing::IsOk());
    ASSERT_TRUE(got->has_value()) << "read as none: " << secret.size() << " bytes";
    EXPECT_EQ(**got, secret);
  }
}

REGISTER_TYPED_TEST_SUITE_P(SecretStoreContract, MissingEntryReadsAsNoneAndDeletes,
                            SetReplacesAndDeleteRemoves, SecretsRoundTripByteForByte);

}  // namespace zv::store::testing
