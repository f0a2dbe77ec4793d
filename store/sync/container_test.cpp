/*
 * Checks the sync container's reader and writer against files built by hand. `assemble` lays out
 * header, ciphertext and tag with direct Argon2 and OpenSSL calls, so a layout mistake shared by
 * `seal_sync_file` and `read_sync_file` would still show. The fixture gives each test its own
 * directory, writes bytes there and reads them back through the public functions. The expected
 * error texts also pin which of the reader's checks answers first.
 */
#include "store/sync/container.h"

#include <argon2.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zv::store::sync {
namespace {

namespace fs = std::filesystem;
using testing::ErrorIs;

// Cheap parameters: the tests derive many keys.
const KdfParams kFast{8, 1, 1};

// Returns the ciphertext, as long as `plain`, and puts the 16-byte tag in `tag`. The key must hold
// 32 bytes, since only its pointer reaches OpenSSL.
std::string gcm(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& plain,
                std::string* tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int len = 0;
  // The cipher is set first without key or nonce, because the nonce length has to be known before
  // the nonce is loaded.
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  if (!aad.empty()) {
    EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  }
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  int fin = 0;
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin);
  tag->resize(16);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  EVP_CIPHER_CTX_free(c);
  out.resize(plain.size());
  return out;
}

// Least significant byte first, whatever the host's order: 262145 (0x00040001) becomes 01 00 04
// 00.
std::string u32le(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// A sync file assembled from its byte layout, independently of the writer.
std::string assemble(const std::string& passphrase, const std::string& payload) {
  const std::string salt(16, '\x5a'), nonce(12, '\x07');
  unsigned char out[48];
  // Argon2 takes passes, then memory, then lanes, while the header stores memory first. One run
  // gives 48 bytes: the first 32 are the AES key, the last 16 the check value stored in the
  // header.
  argon2id_hash_raw(1, 8, 1, passphrase.data(), passphrase.size(), salt.data(), 16, out, 48);
  const std::string key(reinterpret_cast<char*>(out), 32), check(reinterpret_cast<char*>(out) + 32, 16);
  // Offsets: magic 0, format version 6, KDF version 7, memory 8, passes 12, lanes 16, salt 20,
  // check 36, cipher version 52, nonce 53, so 65 bytes in all. The whole header is then the
  // associated data, which ties its bytes to the tag.
  std::string header = std::string("ZVSYNC") + '\x01' + '\x01' + u32le(8) + u32le(1) + u32le(1) + salt + check +
                       '\x01' + nonce;
  std::string tag;
  const std::string cipher = gcm(key, nonce, header, payload, &tag);
  return header + cipher + tag;
}

const std::string kPayload =
    R"({"format":"zorvantis-sync","version":1,"written_by":"d","written_at":5,"folders":[],"connections":[],"tombstones":[]})";

class Container : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/zv-sync-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  core::Result<SyncPayload> read(const std::string& bytes, const std::string& passphrase = "correct horse") {
    // A new empty slot per call means no key carries over, so the given passphrase is really
    // tried.
    KeySlot slot;
    return read_sync_file(write("f.zvsync", bytes), passphrase, slot);
  }
  fs::path dir_;
};

TEST(GcmTest, TheHelperMatchesNistVector14) {
  std::string tag;
  const std::string c = gcm(std::string(32, '\0'), std::string(12, '\0'), "", std::string(16, '\0'), &tag);
  auto hex = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char ch : s) h += {d[ch >> 4], d[ch & 15]};
    return h;
  };
  EXPECT_EQ(hex(c), "cea7403d4d606b6e074ec5d3baf39d18");
  EXPECT_EQ(hex(tag), "d0d1c8a799996bf0265b98b5d48ab919");
}

TEST_F(Container, ReadsAFileAssembledFromItsLayoutAndRoundTrips) {
  auto p = read(assemble("correct horse", kPayload));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->written_by, "d");

  auto key = new_sync_key("correct horse", kFast);
  ASSERT_TRUE(key.has_value());
  auto sealed = seal_sync_file(*key, kPayload);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), kPayload.size() + kSyncMinBytes);
  EXPECT_TRUE(read(*sealed).has_value());
}

// Alters a good file field by field and expects the message of the check that catches it. Changed
// KDF settings, salt or check value look like a wrong passphrase, because the derived check no
// longer equals the stored one; from the nonce on, the tag reveals the change.
TEST_F(Container, TamperTable) {
  const std::string good = assemble("correct horse", kPayload);
  const std::string kNot = "The sync file cannot be read: it is not a Zorvantis sync file.";
  const std::string kIncomplete =
      "The sync file cannot be read: it is incomplete (the cloud client may still be downloading it).";
  const std::string kNewer = "The sync file cannot be read: it was written by a newer Zorvantis; update this copy.";
  const std::string kDamaged =
      "The sync file cannot be read: it is damaged or incomplete, or was changed outside Zorvantis.";
  const std::string kPass = "The sync passphrase does not match the one this sync file was written with.";
  const struct {
    std::string name;
    std::size_t at;  // a byte to flip, or npos
    std::string expect;
  } flips[] = {
      {"magic", 0, kNot},       {"format version", 6, kNewer}, {"kdf version", 7, kNewer},
      {"memory", 8, kPass},     {"passes", 12, kPass},         {"lanes", 16, kPass},
      {"salt", 25, kPass},      {"key check", 40, kPass},      {"cipher version", 52, kNewer},
      {"nonce", 60, kDamaged},  {"ciphertext", 70, kDamaged},  {"tag", good.size() - 1, kDamaged},
  };
  for (const auto& f : flips) {
    std::string bad = good;
    if (f.name == "memory") {
      bad[8] = 16;  // still in range
    } else if (f.name == "passes") {
      bad[12] = 2;
    } else if (f.name == "lanes") {
      // Argon2 needs at least 8 KiB per lane, so two lanes need 16; with memory left at 8 the
      // settings check would answer instead of the passphrase check.
      bad[16] = 2, bad[8] = 16;
    } else if (f.at == 6 || f.at == 7 || f.at == 52) {
      // Set to 2, not flipped: 1 ^ 1 would give version 0, which is not a newer one.
      bad[f.at] = 2;
    } else {
      bad[f.at] ^= 0x01;
    }
    auto r = read(bad);
    ASSERT_FALSE(r.has_value()) << f.name;
    EXPECT_EQ(r.error().message, f.expect) << f.name;
  }
  EXPECT_EQ(read(good.substr(0, 5)).error().message, kNot);
  EXPECT_EQ(read(good.substr(0, 80)).error().message, kIncomplete);
  // 80 bytes is one under the minimum. A newer version byte does not change the answer, so length
  // is checked before version.
  std::string newer80 = good.substr(0, 80);
  newer80[6] = 2;
  EXPECT_EQ(read(newer80).error().message, kIncomplete);
  // With no payload the file is exactly 81 bytes and still decrypts, so the error comes from
  // reading the content.
  auto empty = read(assemble("correct horse", ""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().message, ::testing::StartsWith("The sync file content is invalid: "));

  // 72 KiB is 9 x 8, enough for nine lanes, so that row fails on the lane count alone; 16 KiB with
  // four lanes falls short of the 32 they need.
  for (auto [memory, passes, lanes, message] :
       {std::tuple{0u, 1u, 1u, "its key settings are out of range"}, std::tuple{262'145u, 1u, 1u, "its key settings are out of range"},
        std::tuple{8u, 17u, 1u, "its key settings are out of range"}, std::tuple{72u, 1u, 9u, "its key settings are out of range"},
        std::tuple{16u, 1u, 4u, "memory cost is too small"}}) {
    std::string bad = good;
    bad.replace(8, 12, u32le(memory) + u32le(passes) + u32le(lanes));
    EXPECT_EQ(read(bad).error().message, std::string("The sync file cannot be read: ") + message + ".") << memory;
  }
}

TEST_F(Container, WrongPassphraseSizesAndTheKeySlot) {
  const std::string good = assemble("correct horse", kPayload);
  KeySlot slot;
  auto wrong = read_sync_file(write("w.zvsync", good), "wrong horse", slot);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, "sync_passphrase");
  EXPECT_EQ(wrong.error().kind, core::ErrorKind::auth);
  EXPECT_FALSE(slot.has_value());

  // The counter covers the whole process, so only the difference counts. The first read derives a
  // key and fills the slot; the second finds the same salt and parameters there.
  const std::uint64_t before = sync_key_derivations();
  const std::string path = write("twice.zvsync", good);
  ASSERT_TRUE(read_sync_file(path, "correct horse", slot).has_value());
  ASSERT_TRUE(read_sync_file(path, "correct horse", slot).has_value());
  EXPECT_EQ(sync_key_derivations() - before, 1u);
  ASSERT_TRUE(slot.has_value());

  // 32 MiB is read (and found damaged); one byte more is refused unread.
  std::string big = good;
  // The header stays intact and the passphrase matches, so the padded file fails only at
  // decryption.
  big.resize(kMaxSyncFileBytes, 'x');
  EXPECT_EQ(read(big).error().message,
            "The sync file cannot be read: it is damaged or incomplete, or was changed outside Zorvantis.");
  big.push_back('x');
  const std::string over = write("over.zvsync", big);
  // The passphrase "x" would fail the key check, so the error below shows the file was refused
  // earlier.
  KeySlot s2;
  EXPECT_THAT(read_sync_file(over, "x", s2),
              ErrorIs(core::ErrorKind::invalid_input, over + " is not a sync file Zorvantis can read."));
  // The target is a readable sync file, so the refusal concerns the link itself.
  fs::create_symlink(path, dir_ / "link.zvsync");
  EXPECT_THAT(read_sync_file((dir_ / "link.zvsync").string(), "x", s2),
              ErrorIs(core::ErrorKind::invalid_input, (dir_ / "link.zvsync").string() + " is not a sync file Zorvantis can read."));

  // A newer payload version still leaves the key in the slot.
  KeySlot s3;
  std::string v2 = kPayload;
  // The payload is sealed after this change, so decryption succeeds and only the payload version
  // is refused.
  v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
  EXPECT_THAT(read_sync_file(write("v2.zvsync", assemble("correct horse", v2)), "correct horse", s3),
              ErrorIs(core::ErrorKind::invalid_input, "The sync file was written by a newer Zorvantis; update this copy."));
  EXPECT_TRUE(s3.has_value());
}

TEST_F(Container, ConflictCopies) {
  // Two names qualify: the first is the sync file itself, the iCloud placeholder starts with a dot
  // and the last name with a lower-case z.
  for (std::string name : {"Zorvantis.connections.zvsync", "Zorvantis.connections (1).zvsync",
                           "Zorvantis.connections-home.zvsync", ".Zorvantis.connections.zvsync.icloud",
                           "zorvantis.connections (2).zvsync"}) {
    write(name, "x");
  }
  fs::create_directory(dir_ / "Zorvantis.connections dir.zvsync");
  EXPECT_THAT(list_conflict_copies(dir_.string()),
              ::testing::ElementsAre((dir_ / "Zorvantis.connections (1).zvsync").string(),
                                     (dir_ / "Zorvantis.connections-home.zvsync").string()));
}

}  // namespace
}  // namespace zv::store::sync
