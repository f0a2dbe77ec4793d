#pragma once

// Which secrets an edited connection draft may use. A "keep" change stands for
// the secret stored for the saved connection; it is only used while the draft
// still sends it to the same place, so that editing the host of a saved
// connection and pressing Test never hands the old password to the new host.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile/conn_config.h"

namespace zv::ssh {

/// True when the database password stored for `saved` may serve `draft`:
/// same engine, host, port and user name, and the same SSH hop chain (the
/// database host is resolved by the last hop, so a new chain is a new place).
bool may_keep_password(const core::ConnConfig& saved, const core::ConnConfig& draft);

/// True when the secret stored for hop `hop` of `saved` may serve the same hop
/// of `draft`: both have that hop, and it and every hop before it (which route
/// to it) have the same host, port and user name.
bool may_keep_hop_secret(const core::ConnConfig& saved, const core::ConnConfig& draft,
                         std::size_t hop);

/// Where one secret of a draft comes from.
struct SecretSource {
  enum class Kind : unsigned char {
    /// No secret: cleared, empty, never saved, or kept for a place that changed.
    none,
    /// The text typed into the draft (`typed` views the draft's change).
    typed,
    /// The credential-store entry named `entry`.
    stored,
  };
  Kind kind = Kind::none;
  std::string_view typed;
  std::string entry;
};

/// The sources of a draft's password and of one secret per SSH hop (exactly
/// one entry per hop; a hop without a change in `ssh` counts as keep).
struct DraftSecretPlan {
  SecretSource password;
  std::vector<SecretSource> ssh;
};

/// Decides the sources of a draft's secrets; reads nothing. `id` is the
/// draft's saved connection id (none for a draft never saved) and `saved` that
/// connection's stored profile (nullptr when it is not found). A keep change
/// answers `stored` only when the rules above allow it, else `none`, as if no
/// secret were saved. Entry names: the id for the password, the id followed by
/// ":ssh:" and the hop index for a hop. The answer views `password` and `ssh`.
DraftSecretPlan plan_draft_secrets(const std::optional<std::string>& id,
                                   const core::ConnConfig* saved, const core::ConnConfig& draft,
                                   const core::PasswordChange& password,
                                   std::span<const core::PasswordChange> ssh);

}  // namespace zv::ssh
