#include "ssh/known_hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/profile/base64.h"
#include "testing/matchers.h"

namespace zv::ssh {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A key blob as the wire has it: the algorithm name as an SSH string, then filler.
HostKey make_key(std::string algorithm, char fill) {
  std::string blob;
  const auto n = static_cast<std::uint32_t>(algorithm.size());
  blob.push_back(static_cast<char>(n >> 24));
  blob.push_back(static_cast<char>(n >> 16));
  blob.push_back(static_cast<char>(n >> 8));
  blob.push_back(static_cast<char>(n));
  blob += algorithm;
  blob += std::string(32, fill);
  return HostKey{std::move(algorithm), std::move(blob)};
}

class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-known-hosts.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    app_ = dir_ / "data" / "known_hosts";
    user_ = dir_ / "user_known_hosts";
    hosts_ = std::make_unique<KnownHosts>(app_, user_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, app_, user_;
  std::unique_ptr<KnownHosts> hosts_;
};

const HostKey kEd = make_key("ssh-ed25519", 'a');
const HostKey kEdOther = make_key("ssh-ed25519", 'b');
const HostKey kEcdsa = make_key("ecdsa-sha2-nistp256", 'c');

std::string line(std::string_view hosts, const HostKey& k) {
  return std::string(hosts) + " " + openssh_public_text(k);
}

TEST_F(KnownHostsTest, CheckByFileContents) {
  const std::string salt = "0123456789abcdefghij";
  const std::string hashed22 = internal::hashed_host("db.example", salt);
  const std::string hashed2222 = internal::hashed_host("[db.example]:2222", salt);
  const struct {
    std::string name;
    std::uint16_t port;
    std::string user;                         // user file content; "-" = no file
    std::string app;                          // app file content; "-" = no file
    std::optional<HostKeyIssue::Kind> issue;  // nullopt = trusted
    std::string where;                        // "user:N" or "app:N" for changed/revoked
  } cases[] = {
      {"no files", 22, "-", "-", HostKeyIssue::Kind::unrecorded, ""},
      {"app entry", 22, "-", line("db.example", kEd) + "\n", std::nullopt, ""},
      {"user entry alone", 22, line("other,db.example", kEd) + " comment\n", "-", std::nullopt, ""},
      {"other key", 22, "-", "# c\n\n" + line("db.example", kEdOther) + "\n",
       HostKeyIssue::Kind::changed, "app:3"},
      {"other algorithm is not a change", 22, "-", line("db.example", kEcdsa) + "\n",
       HostKeyIssue::Kind::unrecorded, ""},
      {"hashed trusts", 22, line(hashed22, kEd) + "\n", "-", std::nullopt, ""},
      {"hashed conflicts", 22, line(hashed22, kEdOther) + "\n", "-", HostKeyIssue::Kind::changed,
       "user:1"},
      {"hashed with port", 2222, line(hashed2222, kEd) + "\n", "-", std::nullopt, ""},
      {"port in brackets", 2222, "-", line("[db.example]:2222", kEd) + "\n", std::nullopt, ""},
      {"bare name is port 22 only", 2222, "-", line("db.example", kEd) + "\n",
       HostKeyIssue::Kind::unrecorded, ""},
      {"conflict wins over trust", 22, line("db.example", kEd) + "\n",
       line("db.example", kEdOther) + "\n", HostKeyIssue::Kind::changed, "app:1"},
      {"a bad line does not hide a conflict", 22, "-",
       "db.example ssh-ed25519 !!notbase64!!\n" + line("db.example", kEdOther) + "\n",
       HostKeyIssue::Kind::changed, "app:2"},
      {"a bad line does not hide a trust", 22, "-",
       "db.example ssh-ed25519 AAAA=A\n\xFF\xFE garbage \xC3\n" + line("db.example", kEd) + "\r\n",
       std::nullopt, ""},
      {"revoked", 22, "@revoked * " + openssh_public_text(kEd) + "\n",
       line("db.example", kEd) + "\n", HostKeyIssue::Kind::revoked, "user:1"},
      {"revoked other key", 22, "@revoked * " + openssh_public_text(kEdOther) + "\n",
       line("db.example", kEd) + "\n", std::nullopt, ""},
      {"cert authority ignored", 22, "-",
       "@cert-authority db.example " + openssh_public_text(kEdOther) + "\n",
       HostKeyIssue::Kind::unrecorded, ""},
      {"pattern", 22, "-", line("*.example", kEd) + "\n", std::nullopt, ""},
      {"negated pattern", 22, "-", line("!db.example,*.example", kEd) + "\n",
       HostKeyIssue::Kind::unrecorded, ""},
      {"case matters", 22, "-", line("DB.example", kEd) + "\n", HostKeyIssue::Kind::unrecorded, ""},
      {"line without key", 22, "-", "db.example\ndb.example ssh-ed25519\n",
       HostKeyIssue::Kind::unrecorded, ""},
  };
  for (const auto& c : cases) {
    fs::remove(user_);
    fs::remove_all(app_.parent_path());
    if (c.user != "-") spit(user_, c.user);
    if (c.app != "-") {
      fs::create_directories(app_.parent_path());
      spit(app_, c.app);
    }
    KnownHosts hosts(app_, user_);
    IssueSlot slot;
    const bool trusted = check_host_key(hosts, "db.example", c.port, kEd, slot);
    const std::optional<HostKeyIssue> issue = slot.take();
    EXPECT_EQ(trusted, !c.issue.has_value()) << c.name;
    ASSERT_EQ(issue.has_value(), c.issue.has_value()) << c.name;
    if (!issue) continue;
    EXPECT_EQ(issue->kind, *c.issue) << c.name;
    if (issue->kind == HostKeyIssue::Kind::unrecorded) {
      EXPECT_EQ(issue->fingerprint, fingerprint_text(kEd)) << c.name;
      EXPECT_EQ(issue->algorithm, "ssh-ed25519") << c.name;
      EXPECT_EQ(hosts.shown("db.example", c.port), kEd) << c.name;
    } else {
      const std::string file = c.where.starts_with("user") ? user_.string() : app_.string();
      EXPECT_EQ(issue->path + ":" + std::to_string(issue->line),
                file + ":" + c.where.substr(c.where.find(':') + 1))
          << c.name;
      EXPECT_FALSE(hosts.shown("db.example", c.port).has_value()) << c.name;
    }
  }
}

TEST_F(KnownHostsTest, TrustAppendsOneLine) {
  const struct {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file (nor folder)
    std::uint16_t port;
    std::string after_prefix;  // what comes before the new line
    std::string host_text;
  } cases[] = {
      {"new file", std::nullopt, 22, "\n", "db.example"},
      {"empty file", "", 2222, "\n", "[db.example]:2222"},
      {"ends with line feed", "a ssh-ed25519 AAAA\n", 22, "a ssh-ed25519 AAAA\n", "db.example"},
      {"no final line feed", "a ssh-ed25519 AAAA", 22, "a ssh-ed25519 AAAA\n", "db.example"},
  };
  for (const auto& c : cases) {
    fs::remove_all(app_.parent_path());
    if (c.before) {
      fs::create_directories(app_.parent_path());
      spit(app_, *c.before);
    }
    hosts_->remember_shown("db.example", c.port, kEd);
    EXPECT_THAT(hosts_->trust("db.example", c.port, fingerprint_text(kEd)), IsOk()) << c.name;
    EXPECT_EQ(slurp(app_), c.after_prefix + c.host_text + " " + openssh_public_text(kEd) + "\n")
        << c.name;
    // The line it wrote is what the next check trusts.
    IssueSlot slot;
    EXPECT_TRUE(check_host_key(*hosts_, "db.example", c.port, kEd, slot)) << c.name;
  }
}

TEST_F(KnownHostsTest, TrustRefusals) {
  const std::string fp = fingerprint_text(kEd);
  EXPECT_THAT(hosts_->trust("db.example", 22, fp),
              ErrorIs(core::ErrorKind::invalid_input,
                      "Connect again to see this host's key before trusting it."));

  // One character off, or only the letter case: refused, and the shown key is used up.
  for (std::string wrong : {fp.substr(0, fp.size() - 1) + (fp.back() == 'A' ? "B" : "A"), fp}) {
    if (wrong == fp) {
      for (char& ch : wrong)
        ch = static_cast<char>(std::islower(ch) ? std::toupper(ch) : std::tolower(ch));
    }
    hosts_->remember_shown("db.example", 22, kEd);
    const core::Status r = hosts_->trust("db.example", 22, wrong);
    EXPECT_THAT(r, ErrorIs(core::ErrorKind::invalid_input,
                           "The host key changed since it was shown. Connect again and compare."));
    EXPECT_FALSE(r.error().action.has_value());
    EXPECT_THAT(hosts_->trust("db.example", 22, fp),
                ErrorIs(core::ErrorKind::invalid_input,
                        "Connect again to see this host's key before trusting it."));
  }
  // Shown for another letter case or port: not found.
  hosts_->remember_shown("db.example", 22, kEd);
  EXPECT_FALSE(hosts_->trust("DB.example", 22, fp).has_value());
  EXPECT_FALSE(hosts_->trust("db.example", 23, fp).has_value());
  EXPECT_FALSE(fs::exists(app_));

  // A host that would change the line's meaning is refused and its key stays shown.
  for (std::string_view bad :
       {"a b", "a,b", "|1|x", "@revoked", "#c", "!x", "*", "a\nb", "a\tb", "[a]:1",
        "a\xC2\xA0"
        "b",
        ""}) {
    hosts_->remember_shown(bad, 22, kEd);
    EXPECT_THAT(hosts_->trust(bad, 22, fp),
                ErrorIs(core::ErrorKind::invalid_input, HasSubstr("known_hosts")))
        << bad;
    EXPECT_TRUE(hosts_->shown(bad, 22).has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(app_));
  for (std::string_view good : {"db.example", "10.0.0.1", "::1", "fe80::1%eth0",
                                "b\xC3\xBC"
                                "cher.example"}) {
    EXPECT_TRUE(is_writable_host(good)) << good;
  }
}

TEST_F(KnownHostsTest, TrustFailsToSave) {
  fs::create_directories(app_);  // a folder where the file should be
  hosts_->remember_shown("db.example", 22, kEd);
  const core::Status r = hosts_->trust("db.example", 22, fingerprint_text(kEd));
  EXPECT_THAT(r, ErrorIs(core::ErrorKind::storage, HasSubstr("Cannot save the host key: ")));
  EXPECT_FALSE(r.error().action.has_value());
}

TEST(HostKeyError, Texts) {
  const core::Error unknown =
      host_key_error("h", 2222, HostKeyIssue::unrecorded("SHA256:abc", "ssh-ed25519"));
  EXPECT_EQ(unknown.kind, core::ErrorKind::tls);
  EXPECT_EQ(unknown.code, "SSH_HOST_KEY_UNKNOWN");
  EXPECT_EQ(unknown.message, "The SSH host h:2222 is not known yet.");
  EXPECT_EQ(unknown.detail, "Host h:2222 \u00B7 ssh-ed25519 \u00B7 SHA256:abc");
  EXPECT_EQ(unknown.action,
            "Compare the fingerprint with the one your administrator gave you, then trust the key "
            "to continue.");

  const core::Error changed = host_key_error("h", 22, HostKeyIssue::changed("/x/known_hosts", 7));
  EXPECT_EQ(changed.code, "SSH_HOST_KEY_CHANGED");
  EXPECT_EQ(changed.message, "The SSH host key of h:22 changed. The connection was refused.");
  EXPECT_EQ(changed.detail, "Recorded in /x/known_hosts line 7.");
  EXPECT_EQ(changed.action,
            "This can mean someone is intercepting the connection. If the server was reinstalled, "
            "remove the old key "
            "from known_hosts.");

  const core::Error revoked = host_key_error("h", 22, HostKeyIssue::revoked("/x/known_hosts", 3));
  EXPECT_EQ(revoked.kind, core::ErrorKind::tls);
  EXPECT_EQ(revoked.code, "SSH_HOST_KEY_REVOKED");
  EXPECT_EQ(revoked.detail, "Revoked in /x/known_hosts line 3.");
}

TEST(Fingerprint, MatchesSshKeygen) {
  if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ssh-keygen is missing";
  char tmpl[] = "/tmp/zv-fp.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string key = (dir / "k").string();
  ASSERT_EQ(
      std::system(
          ("ssh-keygen -q -t ed25519 -N '' -C c -f " + key + " </dev/null >/dev/null").c_str()),
      0);
  ASSERT_EQ(std::system(("ssh-keygen -lf " + key + ".pub -E sha256 >" + key + ".fp").c_str()), 0);
  const std::string pub = slurp(key + ".pub");
  const std::string printed = slurp(key + ".fp");
  fs::remove_all(dir);
  const std::size_t sp = pub.find(' ');
  const std::string b64 = pub.substr(sp + 1, pub.find(' ', sp + 1) - sp - 1);
  const HostKey k{"ssh-ed25519", *core::base64_decode(b64)};
  // "256 SHA256:... c (ED25519)"
  EXPECT_EQ(printed.substr(printed.find(' ') + 1,
                           printed.find(' ', printed.find(' ') + 1) - printed.find(' ') - 1),
            fingerprint_text(k));
  EXPECT_EQ(openssh_public_text(k), pub.substr(0, pub.find(' ', sp + 1)));
}

}  // namespace
}  // namespace zv::ssh
