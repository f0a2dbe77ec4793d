/*
 * Checks which secrets a draft may use after an edit, by comparing whole plans with short texts.
 * `saved_profile` gives a connection behind two SSH hops, the cases change one thing in a copy of
 * it, and `show` turns each source into a string that can stand in a table. One test covers kept
 * secrets, the other typed, cleared and unsaved ones.
 */
#include "ssh/draft_secrets.h"

#include <gtest/gtest.h>

namespace zv::ssh {
namespace {

using core::ConnConfig;
using core::PasswordChange;
using Kind = SecretSource::Kind;

// One jump plus the tunnel host make two hops, so hop 0 is the jump and hop 1 the bastion.
ConnConfig saved_profile() {
  ConnConfig c;
  c.engine = core::EngineKind::postgres;
  c.host = "db.internal";
  c.port = 5432;
  c.username = "app";
  core::SshTunnel t;
  t.jumps.push_back({"jump.example", 22, "ops", {}});
  t.host = {"bastion.example", 2222, "ops", {}};
  c.ssh = t;
  return c;
}

const PasswordChange kKeep{PasswordChange::Action::keep, ""};

// What each source reads as text: "-", "typed:VALUE" or "stored:ENTRY".
std::string show(const SecretSource& s) {
  // Every kind returns inside the switch; the "?" after it is reached only by a value outside the
  // enum.
  switch (s.kind) {
    case Kind::none:
      return "-";
    case Kind::typed:
      return "typed:" + std::string(s.typed);
    case Kind::stored:
      return "stored:" + s.entry;
  }
  return "?";
}

TEST(DraftSecrets, KeptSecretsFollowThePlace) {
  const ConnConfig saved = saved_profile();
  const struct {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(ConnConfig&);
    std::string password;  // source of the password
    // Both stay empty for the row without a tunnel, where the plan has no hops and they are not
    // compared.
    std::string hop0, hop1;
  } cases[] = {
      {"unchanged", [](ConnConfig&) {}, "stored:c1", "stored:c1:ssh:0", "stored:c1:ssh:1"},
      {"database renamed", [](ConnConfig& c) { c.database = "other"; }, "stored:c1",
       "stored:c1:ssh:0", "stored:c1:ssh:1"},
      {"new host", [](ConnConfig& c) { c.host = "evil.example"; }, "-", "stored:c1:ssh:0",
       "stored:c1:ssh:1"},
      {"new port", [](ConnConfig& c) { c.port = 5433; }, "-", "stored:c1:ssh:0", "stored:c1:ssh:1"},
      {"new user", [](ConnConfig& c) { c.username = "root"; }, "-", "stored:c1:ssh:0",
       "stored:c1:ssh:1"},
      {"new engine", [](ConnConfig& c) { c.engine = core::EngineKind::mysql; }, "-",
       "stored:c1:ssh:0", "stored:c1:ssh:1"},
      {"new last hop", [](ConnConfig& c) { c.ssh->host.host = "other.example"; }, "-",
       "stored:c1:ssh:0", "-"},
      {"new jump reroutes all after it", [](ConnConfig& c) { c.ssh->jumps[0].port = 2200; }, "-",
       "-", "-"},
      {"tunnel removed", [](ConnConfig& c) { c.ssh.reset(); }, "-", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one edit from leaking into the next.
    ConnConfig draft = saved;
    c.edit(draft);
    // The empty list of hop changes makes both hops count as keep.
    const DraftSecretPlan plan = plan_draft_secrets("c1", &saved, draft, kKeep, {});
    EXPECT_EQ(show(plan.password), c.password) << c.name;
    // An ASSERT, since a wrong count would make the hop checks below meaningless.
    ASSERT_EQ(plan.ssh.size(), draft.ssh ? 2u : 0u) << c.name;
    if (plan.ssh.size() == 2) {
      EXPECT_EQ(show(plan.ssh[0]), c.hop0) << c.name;
      EXPECT_EQ(show(plan.ssh[1]), c.hop1) << c.name;
    }
  }
}

TEST(DraftSecrets, ChangesOtherThanKeep) {
  const ConnConfig saved = saved_profile();
  ConnConfig moved = saved;
  // With the host moved a kept password would be refused, so the typed one coming back shows that
  // `set` ignores the place.
  moved.host = "elsewhere";
  // Named variables, not temporaries, because a typed source views the change it came from.
  const PasswordChange set{PasswordChange::Action::set, "typed-pw"};
  const PasswordChange set_empty{PasswordChange::Action::set, ""};
  const PasswordChange clear{PasswordChange::Action::clear, ""};
  const PasswordChange hops[] = {clear};  // hop 1 has no change: keep

  // Typed text is used wherever the draft points; an empty one is no secret.
  EXPECT_EQ(show(plan_draft_secrets("c1", &saved, moved, set, {}).password), "typed:typed-pw");
  EXPECT_EQ(show(plan_draft_secrets("c1", &saved, saved, set_empty, {}).password), "-");
  EXPECT_EQ(show(plan_draft_secrets("c1", &saved, saved, clear, {}).password), "-");
  // Hop 0 is cleared while hop 1, which lies past the end of the list, keeps its stored entry: a
  // change touches its own hop alone.
  const DraftSecretPlan p = plan_draft_secrets("c1", &saved, saved, kKeep, hops);
  EXPECT_EQ(show(p.ssh[0]), "-");
  EXPECT_EQ(show(p.ssh[1]), "stored:c1:ssh:1");
  // Never saved, or the saved connection is gone: nothing to keep.
  EXPECT_EQ(show(plan_draft_secrets(std::nullopt, nullptr, saved, kKeep, {}).password), "-");
  // An id alone is not enough: with no saved profile to compare against, even an unchanged draft
  // keeps nothing.
  EXPECT_EQ(show(plan_draft_secrets("c1", nullptr, saved, kKeep, {}).ssh[1]), "-");
}

}  // namespace
}  // namespace zv::ssh
