/*
 * Decides for an edited connection whether its password and hop secrets come from typed text, from
 * a stored entry or from nowhere. `plan_draft_secrets` asks the two may-keep checks how far the
 * draft still matches the saved profile and passes each verdict to `source_for`, which weighs it
 * against the user's change. Nothing is read from a store here; a stored source is just an entry
 * name.
 */
#include "ssh/draft_secrets.h"

namespace zv::ssh {
namespace {

// Compares the address and the user but not the sign-in method, so a hop whose method changed
// still counts as the same place.
bool same_place(const core::SshHop& a, const core::SshHop& b) {
  return a.host == b.host && a.port == b.port && a.username == b.username;
}

std::vector<const core::SshHop*> chain(const core::ConnConfig& c) {
  if (!c.ssh) return {};
  return c.ssh->hops();
}

SecretSource source_for(const core::PasswordChange& change, std::optional<std::string> entry,
                        bool may_keep) {
  SecretSource s;
  switch (change.action) {
    case core::PasswordChange::Action::set:
      if (!change.value.empty()) {
        s.kind = SecretSource::Kind::typed;
        // This is a view, not a copy, so the caller's change must outlive the plan.
        s.typed = change.value;
      }
      break;
    case core::PasswordChange::Action::clear:
      break;
    case core::PasswordChange::Action::keep:
      // Needs both an entry name and permission; if either is missing the source stays `none`.
      if (entry && may_keep) {
        s.kind = SecretSource::Kind::stored;
        s.entry = std::move(*entry);
      }
      break;
  }
  return s;
}

}  // namespace

bool may_keep_password(const core::ConnConfig& saved, const core::ConnConfig& draft) {
  if (saved.engine != draft.engine || saved.host != draft.host || saved.port != draft.port ||
      saved.username != draft.username) {
    return false;
  }
  const auto a = chain(saved);
  const auto b = chain(draft);
  // The sizes must match before the loop, which indexes both chains by the length of the first.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_place(*a[i], *b[i])) return false;
  }
  return true;
}

bool may_keep_hop_secret(const core::ConnConfig& saved, const core::ConnConfig& draft,
                         std::size_t hop) {
  const auto a = chain(saved);
  const auto b = chain(draft);
  if (hop >= a.size() || hop >= b.size()) return false;
  // Starts at hop 0, not at `hop`: with a changed jump 0, hop 1 is refused even if its own address
  // is the same.
  for (std::size_t i = 0; i <= hop; ++i) {
    if (!same_place(*a[i], *b[i])) return false;
  }
  return true;
}

DraftSecretPlan plan_draft_secrets(const std::optional<std::string>& id,
                                   const core::ConnConfig* saved, const core::ConnConfig& draft,
                                   const core::PasswordChange& password,
                                   std::span<const core::PasswordChange> ssh) {
  DraftSecretPlan plan;
  plan.password = source_for(password, id, saved != nullptr && may_keep_password(*saved, draft));
  // The jumps come first and the tunnel's own host last, so one jump gives two hops.
  const std::size_t hops = draft.ssh ? draft.ssh->jumps.size() + 1 : 0;
  static const core::PasswordChange kKeep{};
  for (std::size_t i = 0; i < hops; ++i) {
    // Both arms are lvalues, so this binds to the caller's element without a copy; a typed view
    // into a temporary copy would dangle.
    const core::PasswordChange& change = i < ssh.size() ? ssh[i] : kKeep;
    std::optional<std::string> entry;
    if (id) entry = *id + ":ssh:" + std::to_string(i);
    plan.ssh.push_back(source_for(change, std::move(entry),
                                  saved != nullptr && may_keep_hop_secret(*saved, draft, i)));
  }
  return plan;
}

}  // namespace zv::ssh
