// The account administration of the PostgreSQL family: roles, grants,
// default privileges and owned objects read on a catalog connection; account
// statements run as one batch on the edit connection.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/accounts.h"
#include "engines/postgres/accounts_rows.h"
#include "engines/postgres/catalog.h"
#include "engines/postgres/client_internal.h"
#include "engines/postgres/password_verifier_internal.h"
#include "engines/postgres/session.h"

namespace zv::engines::postgres {
namespace {

// Memory that libpq hands out must go back through PQfreemem, not free or delete.
struct PqFreeDeleter {
  void operator()(char* p) const { PQfreemem(p); }
};
using PqText = std::unique_ptr<char, PqFreeDeleter>;

std::string note(std::string_view part, const core::Error& e) {
  return std::string(part) + ": " + e.message;
}

}  // namespace

// Null for Redshift, so callers must check before use. Otherwise the session itself is the
// interface: the pointer is borrowed and ends with the session.
core::UserAdmin* PgSession::users() {
  return variant_ == PgVariant::Redshift ? nullptr : this;
}

core::AccountModel PgSession::profile() const { return pg_profile(variant_, pre_v10_); }

// The lock is held until the list is built, as one libpq connection must not serve two threads at
// once. It is taken after the client is held, so on return it is released before this reference to
// the client goes. One row that cannot be read fails the whole list.
core::Result<core::AccountList> PgSession::accounts() {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<PgClient> client, client_for_database(""));
  std::lock_guard lock(client->mu);
  CatalogContext ctx{*client, catalog_flags(*client, variant_, pre_v10_), secret()};
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows, catalog_query(ctx, accounts_sql(pre_v10_)));
  const core::AccountModel model = profile();
  core::AccountList out;
  out.accounts.reserve(rows.size());
  for (const CatalogRow& row : rows) {
    ZV_ASSIGN_OR_RETURN(core::AccountEntry a, account_from_row(row, model.flags, variant_));
    out.accounts.push_back(std::move(a));
  }
  return out;
}

// Failing to get a client fails the call. After that, a refused query becomes a note in
// unavailable and the parts that follow still run.
core::Result<core::AccountPrivileges> PgSession::privileges(const core::AccountRef& account,
                                                            std::string_view database) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<PgClient> client, client_for_database(database));
  std::lock_guard lock(client->mu);
  CatalogContext ctx{*client, catalog_flags(*client, variant_, pre_v10_), secret()};
  const core::Params name = {account.name};
  core::AccountPrivileges out;

  // Each part stands alone: one the server refuses is a note, not a failure.
  if (auto rows = catalog_query(ctx, grants_sql(variant_, account.name), name)) {
    std::vector<PrivilegeRow> read;
    read.reserve(rows->size());
    for (const CatalogRow& row : *rows) {
      // An empty row has no first column to read, so its level is worked out from nullopt.
      read.push_back(pg_privilege_from_row(row, privilege_level(variant_, row.empty() ? std::nullopt : row[0])));
    }
    out.grants = group_grants(read);
  } else {
    out.unavailable.push_back(note("Grants", rows.error()));
  }
  // For CockroachDb this part is skipped, with neither rows nor a note.
  if (variant_ != PgVariant::CockroachDb) {
    if (auto rows = catalog_query(ctx, default_privileges_sql(), name)) {
      out.default_privileges = group_default_privileges(*rows);
    } else {
      out.unavailable.push_back(note("Default privileges", rows.error()));
    }
  }
  // Kept outside the condition so that a refused query and an unreadable row end in the same error
  // branch below.
  auto owned = catalog_query(ctx, owned_objects_sql(), name);
  if (owned) {
    for (const CatalogRow& row : *owned) {
      auto o = owned_from_row(row);
      if (!o) {
        // The assignment destroys the rows being walked, and row refers into them, so the loop
        // must be left at once.
        owned = std::move(o).error();
        break;
      }
      out.owned.push_back(std::move(*o));
    }
  }
  if (!owned) {
    // Objects read before the bad row are dropped, so this part is either complete or noted as
    // unavailable.
    out.owned.clear();
    out.unavailable.push_back(note("Owned objects", owned.error()));
  }
  return out;
}

core::Result<std::string> PgSession::encode_password(std::string_view password,
                                                     std::string_view account_name) {
  // Older servers take the MD5 form as it is; the password itself would show
  // in their logs and in pg_stat_activity.
  if (pre_v10_) return pg_password_verifier(true, account_name, password);
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<PgClient> client, client_for_database(""));
  std::lock_guard lock(client->mu);
  // libpq needs null-terminated strings, which a string_view does not promise.
  const std::string pw(password);
  const std::string user(account_name);
  // With the algorithm named, libpq asks the server nothing.
  PqText verifier(PQencryptPasswordConn(client->conn(), pw.c_str(), user.c_str(), "scram-sha-256"));
  if (!verifier) return core::Error::internal("The password could not be encoded.");
  // Copied out before verifier frees libpq's buffer.
  return std::string(verifier.get());
}

// The texts are copied into the batch. Its row counts are dropped, so the caller learns only of
// success or the batch's error.
core::Status PgSession::apply(std::span<const std::string> statements, std::string_view database) {
  std::vector<core::BatchStatement> batch;
  batch.reserve(statements.size());
  for (const std::string& s : statements) {
    core::BatchStatement b;
    b.text = s;
    batch.push_back(std::move(b));
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> counts, execute_batch(database, std::move(batch)));
  (void)counts;
  return core::ok();
}

}  // namespace zv::engines::postgres
