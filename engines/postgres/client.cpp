/*
 * Carries statements from a PgClient to the server over libpq and turns the answers into columns,
 * cells, types or a mapped error. A statement goes out either by prepare_statement followed by
 * send_prepared, which share the connection's one unnamed statement, or by send_statement alone;
 * both send functions leave the results for the caller to read. Column types come from the
 * built-in table, then from the map kept per client, and last from a pg_type query that fills that
 * map. Every libpq failure here is first made into a PgFailure, from the result if there is one
 * and otherwise from the connection.
 */
#include "engines/postgres/client_internal.h"

#include <charconv>

#include <fmt/format.h>

namespace zv::engines::postgres {
namespace {

// Copies the text, since the pointer belongs to the result and dies with PQclear. A field the
// server did not send gives nullopt, which stays distinct from an empty one.
std::optional<std::string> field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// libpq messages usually end in a newline, so the tail is trimmed before the cut: "a\nb\n" gives
// "a". The view points into the caller's buffer and is valid no longer than that.
std::string_view first_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s.substr(0, s.find('\n'));
}

}  // namespace

void NoticeBuffer::push(std::string text) {
  // keep_ is const, so it can be read before the lock is taken.
  if (!keep_) return;
  std::lock_guard lock(mu_);
  if (kept_.size() < kMaxNotices) {
    kept_.push_back(std::move(text));
  } else {
    ++dropped_;
  }
}

std::vector<std::string> NoticeBuffer::take() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out = std::move(kept_);
  // A moved-from vector has an unspecified content, so it is emptied explicitly before the next
  // push counts its size.
  kept_.clear();
  // With a limit of 1000, 1003 pushes give 1001 strings, the last reading "3 more notices were not
  // kept."
  if (dropped_ > 0) out.push_back(fmt::format("{} more notices were not kept.", dropped_));
  dropped_ = 0;
  return out;
}

void NoticeBuffer::clear() {
  std::lock_guard lock(mu_);
  kept_.clear();
  dropped_ = 0;
}

PgFailure failure_from_result(const PGresult* r, PGconn* conn) {
  if (r == nullptr) return failure_from_conn(conn);
  auto state = field(r, PG_DIAG_SQLSTATE);
  // Errors that libpq raises itself carry no SQLSTATE. The condition then comes from the
  // connection's state, while the result's own message, if it has one, replaces the text.
  if (!state) {
    PgFailure f = failure_from_conn(conn);
    if (const char* m = PQresultErrorMessage(r); m && *m) f.text = std::string(first_line(m));
    return f;
  }
  PgServerReport rep;
  rep.sqlstate = *state;
  rep.message = field(r, PG_DIAG_MESSAGE_PRIMARY).value_or("");
  rep.detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  rep.hint = field(r, PG_DIAG_MESSAGE_HINT);
  if (auto pos = field(r, PG_DIAG_STATEMENT_POSITION)) {
    std::uint32_t p = 0;
    auto [ptr, ec] = std::from_chars(pos->data(), pos->data() + pos->size(), p);
    // The position is set only when the whole field is a number that fits 32 bits.
    if (ec == std::errc() && ptr == pos->data() + pos->size()) rep.position = p;
  }
  return PgFailure{std::move(rep), {}, PgClientCondition::other};
}

PgFailure failure_from_conn(PGconn* conn) {
  PgFailure f;
  const std::string_view text = conn ? first_line(PQerrorMessage(conn)) : "out of memory";
  // A null connection is reported as closed with the text "out of memory", because libpq returns a
  // null handle only when it cannot allocate one.
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
    f.condition = PgClientCondition::closed;
    f.text = text.empty() ? "connection closed" : fmt::format("connection closed: {}", text);
  } else if (text.find("SSL") != std::string_view::npos) {
    // libpq gives no code for TLS trouble, so it is told by the word "SSL" in the message. A bad
    // connection is tested first and counts as closed whatever its message says.
    f.condition = PgClientCondition::tls;
    f.text = fmt::format("error performing TLS handshake: {}", text);
  } else {
    f.text = fmt::format("error communicating with the server: {}", text);
  }
  return f;
}

core::Status run_simple(PgClient& client, std::string_view sql, std::optional<std::string_view> secret,
                        std::string* command_tag) {
  // The view need not end in a NUL, which PQexec requires, hence the copy.
  const std::string text(sql);
  PgResult r(PQexec(client.conn(), text.c_str()));
  const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  // Several commands in one text give only the last result, so the tag is that of the last
  // command. An empty text yields PGRES_EMPTY_QUERY and takes the error path too.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    return map_pg_error(failure_from_result(r.get(), client.conn()), secret);
  }
  if (command_tag) *command_tag = PQcmdStatus(r.get());
  return core::ok();
}

// All or nothing: one unknown OID discards the rest. The output follows the order of `oids`,
// duplicates included, and an empty list gives an empty vector, not nullopt.
std::optional<std::vector<std::shared_ptr<const PgType>>> PgClient::known_types(
    std::span<const std::uint32_t> oids) const {
  std::vector<std::shared_ptr<const PgType>> out;
  out.reserve(oids.size());
  for (std::uint32_t o : oids) {
    if (auto b = builtin_pg_type(o)) {
      out.push_back(std::move(b));
    } else if (auto it = types_.find(o); it != types_.end()) {
      out.push_back(it->second);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void PgClient::remember_types(std::span<const std::shared_ptr<const PgType>> types) {
  for (const auto& t : types) {
    // Members too, depth-bounded as the types were built.
    int depth = 0;
    for (const PgType* p = t.get(); p != nullptr && depth <= 8; p = p->member.get(), ++depth) {
      if (p->oid != 0 && !builtin_pg_type(p->oid)) {
        // The aliasing pointer shares ownership with the outermost type `t`, so a member kept
        // under its own OID stays valid after the caller drops its list. An entry already kept is
        // replaced.
        types_.insert_or_assign(p->oid, std::shared_ptr<const PgType>(t, p));
      }
    }
  }
}

// Each call makes a new object and does not put it in any client's map.
std::shared_ptr<const PgType> unread_pg_type(std::uint32_t oid) {
  auto t = std::make_shared<PgType>();
  t->oid = oid;
  t->name = std::to_string(oid);
  t->kind = PgTypeKind::pseudo;
  return t;
}

Result<std::vector<std::shared_ptr<const PgType>>> PgClient::resolve_types(
    std::span<const std::uint32_t> oids, bool fresh) {
  if (fresh) {
    for (std::uint32_t o : oids) types_.erase(o);
  }
  // Rounds: an array or domain names further types, which may be unknown too.
  std::vector<std::uint32_t> wanted(oids.begin(), oids.end());
  struct Row {
    std::string name;
    char kind;
    std::uint32_t elem;
    std::uint32_t base;
    bool array;
  };
  std::unordered_map<std::uint32_t, Row> rows;
  for (int round = 0; round < 8; ++round) {
    std::vector<std::uint32_t> missing;
    for (std::uint32_t o : wanted) {
      // Two columns of one type can list an OID twice; that is harmless, as ANY ignores repeats
      // and the row is stored once. OID 0 means "no type" in the catalog and is never asked for.
      if (o != 0 && !types_.contains(o) && !builtin_pg_type(o) && !rows.contains(o)) missing.push_back(o);
    }
    if (missing.empty()) break;
    std::string list = "{";
    // The OIDs travel as one text parameter, such as "{16500,16512}", so the same prepared
    // statement serves a list of any length.
    for (std::size_t i = 0; i < missing.size(); ++i) list += fmt::format("{}{}", i ? "," : "", missing[i]);
    list += "}";
    const char* values[] = {list.c_str()};
    // A named statement: the unnamed one holds the user's prepared statement,
    // and a simple query would destroy it too.
    constexpr const char* kLookup = "zv_type_lookup";
    auto lookup = [&] { return PgResult(PQexecPrepared(conn(), kLookup, 1, values, nullptr, nullptr, 0)); };
    PgResult r = lookup_prepared_ ? lookup() : nullptr;
    // The flag can be stale, so any failed lookup leads to a prepare and one more try. If the
    // first failure had another cause, the prepare or the second lookup fails as well and that
    // error is returned.
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      // Not prepared yet, or dropped by the user's DEALLOCATE ALL / DISCARD ALL.
      PgResult prepared(PQprepare(conn(), kLookup,
                                  "SELECT t.oid::int8, t.typname::text, t.typtype::text, t.typelem::int8, "
                                  "t.typbasetype::int8, (t.typelem <> 0 AND t.typlen = -1) "
                                  "FROM pg_catalog.pg_type t WHERE t.oid = ANY($1::oid[])",
                                  1, nullptr));
      const bool ok = prepared && PQresultStatus(prepared.get()) == PGRES_COMMAND_OK;
      const char* state = prepared ? PQresultErrorField(prepared.get(), PG_DIAG_SQLSTATE) : nullptr;
      // 42P05: still prepared; the earlier failure was of another kind.
      if (!ok && !(state && std::string_view(state) == "42P05")) {
        return map_pg_error(failure_from_result(prepared.get(), conn()), std::nullopt);
      }
      lookup_prepared_ = true;
      r = lookup();
    }
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      return map_pg_error(failure_from_result(r.get(), conn()), std::nullopt);
    }
    // The next round asks only for the members found in this one. An array of a domain takes two
    // queries, the array and then the domain; a third round finds nothing missing if the base type
    // is built in.
    wanted.clear();
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      Row row;
      const auto oid = static_cast<std::uint32_t>(std::strtoull(PQgetvalue(r.get(), i, 0), nullptr, 10));
      row.name = PQgetvalue(r.get(), i, 1);
      row.kind = PQgetvalue(r.get(), i, 2)[0];
      row.elem = static_cast<std::uint32_t>(std::strtoull(PQgetvalue(r.get(), i, 3), nullptr, 10));
      row.base = static_cast<std::uint32_t>(std::strtoull(PQgetvalue(r.get(), i, 4), nullptr, 10));
      // The query's typlen test matters: fixed-length types such as point have an element type
      // without being arrays.
      row.array = PQgetvalue(r.get(), i, 5)[0] == 't';
      if (row.array) wanted.push_back(row.elem);
      if (row.kind == 'd') wanted.push_back(row.base);
      rows.emplace(oid, std::move(row));
    }
    // An OID the catalog does not know still gets a type, named by its number.
    for (std::uint32_t o : missing) {
      // The placeholder row keeps the OID out of the next round's list, and its kind 'b' makes it
      // a simple type.
      if (!rows.contains(o)) rows.emplace(o, Row{std::to_string(o), 'b', 0, 0, false});
    }
  }
  // Builds a type from the rows, members first; depth-bounded against cycles.
  auto build = [&](auto&& self, std::uint32_t oid, int depth) -> std::shared_ptr<const PgType> {
    // `self` is the lambda passed to itself, since a lambda cannot call itself by name. Kept types
    // come first, so a member shared by two arrays is built once.
    if (auto it = types_.find(oid); it != types_.end()) return it->second;
    if (auto b = builtin_pg_type(oid)) return b;
    auto t = std::make_shared<PgType>();
    t->oid = oid;
    auto it = rows.find(oid);
    if (it == rows.end() || depth > 8) return unread_pg_type(oid);
    const Row& row = it->second;
    t->name = row.name;
    if (row.array) {
      t->kind = PgTypeKind::array;
      t->member = self(self, row.elem, depth + 1);
    } else {
      switch (row.kind) {
        case 'e': t->kind = PgTypeKind::enumeration; break;
        case 'd':
          t->kind = PgTypeKind::domain;
          t->member = self(self, row.base, depth + 1);
          break;
        case 'r': case 'm': t->kind = PgTypeKind::range; break;
        case 'c': t->kind = PgTypeKind::composite; break;
        case 'p': t->kind = PgTypeKind::pseudo; break;
        default: t->kind = PgTypeKind::simple; break;
      }
    }
    // Built-in types have returned earlier, so the map holds only types that came from the catalog
    // or from `remember_types`.
    types_.emplace(oid, t);
    return t;
  };
  std::vector<std::shared_ptr<const PgType>> out;
  out.reserve(oids.size());
  for (std::uint32_t o : oids) out.push_back(build(build, o, 0));
  return out;
}

namespace {

// The first result of one step of a pipeline, its further results read and
// dropped; null when the connection failed before it answered.
PgResult pipeline_step(PGconn* conn) {
  // In pipeline mode a null from PQgetResult ends the results of one command, and the next call
  // starts on the following command. Reading exactly up to that null keeps the Parse and Describe
  // answers apart.
  PgResult first{PQgetResult(conn)};
  if (!first) return first;
  while (PgResult more{PQgetResult(conn)}) {
  }
  return first;
}

}  // namespace

Result<Prepared> prepare_statement(PgClient& client, std::string_view sql, std::size_t param_values,
                                   std::optional<std::string_view> secret) {
  ZV_TRY(check_no_nul(sql));
  const std::string text(sql);
  PGconn* conn = client.conn();
  // Parse and Describe go out together, answered in one round trip.
  if (PQenterPipelineMode(conn) != 1) return map_pg_error(failure_from_conn(conn), secret);
  // With no parameter types given, the server infers them. The sync makes it answer and marks
  // where the pipeline ends.
  const bool sent = PQsendPrepare(conn, "", text.c_str(), 0, nullptr) == 1 &&
                    PQsendDescribePrepared(conn, "") == 1 && PQpipelineSync(conn) == 1;
  PgResult parsed = sent ? pipeline_step(conn) : nullptr;
  PgResult d = parsed ? pipeline_step(conn) : nullptr;
  if (d) {
    // The sync result has to be consumed as well, because libpq refuses to leave pipeline mode
    // while results are pending.
    while (PgResult r{PQgetResult(conn)}) {
      if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    }
  }
  (void)PQexitPipelineMode(conn);
  // Parse is checked first: when it fails, Describe only reports that the pipeline was aborted,
  // and the server's real error is in `parsed`.
  if (!parsed || PQresultStatus(parsed.get()) != PGRES_COMMAND_OK) {
    return map_pg_error(failure_from_result(parsed.get(), conn), secret);
  }
  if (!d || PQresultStatus(d.get()) != PGRES_COMMAND_OK) {
    return map_pg_error(failure_from_result(d.get(), conn), secret);
  }
  Prepared p;
  p.param_count = static_cast<std::size_t>(PQnparams(d.get()));
  // Checked before the types are resolved, so a wrong count costs no catalog query.
  ZV_TRY(check_param_count(p.param_count, param_values));
  const int n = PQnfields(d.get());
  std::vector<std::uint32_t> oids;
  for (int i = 0; i < n; ++i) oids.push_back(PQftype(d.get(), i));
  // This may run synchronous queries, which libpq rejects in pipeline mode, so it must follow the
  // exit above. A statement without columns passes an empty list and sends nothing.
  ZV_ASSIGN_OR_RETURN(p.types, client.resolve_types(oids));
  for (int i = 0; i < n; ++i) p.columns.push_back(pg_column_meta(PQfname(d.get(), i), *p.types[i]));
  return p;
}

core::Status check_no_nul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return core::ok();
  return core::Error::invalid_input(kNulInText);
}

Result<std::vector<const char*>> text_param_values(const core::Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    if (p) {
      ZV_TRY(check_no_nul(*p));
    }
    // A null pointer is how libpq takes SQL NULL; an empty string stays an empty value. The
    // pointers borrow from `params`, which must stay alive and unchanged until the send call has
    // returned.
    values.push_back(p ? p->c_str() : nullptr);
  }
  return values;
}

core::Status send_prepared(PgClient& client, const core::Params& params, bool single_row,
                           std::optional<std::string_view> secret) {
  ZV_ASSIGN_OR_RETURN(const std::vector<const char*> values, text_param_values(params));
  // Uses the statement last prepared under the empty name, so nothing may replace it between
  // prepare_statement and this call. Success means only that the request was sent; server errors
  // arrive with the results.
  if (PQsendQueryPrepared(client.conn(), "", static_cast<int>(values.size()), values.data(), nullptr,
                          nullptr, 1) == 0) {
    return map_pg_error(failure_from_conn(client.conn()), secret);
  }
  // libpq accepts this only right after a send and before the first PQgetResult.
  if (single_row) (void)PQsetSingleRowMode(client.conn());
  return core::ok();
}

core::Status send_statement(PgClient& client, std::string_view sql, const core::Params& params,
                            bool single_row, std::optional<std::string_view> secret) {
  ZV_TRY(check_no_nul(sql));
  ZV_ASSIGN_OR_RETURN(const std::vector<const char*> values, text_param_values(params));
  const std::string text(sql);
  // This replaces the connection's unnamed statement, so a later send_prepared needs a new
  // prepare_statement. The null types, lengths and formats mean inferred types and text
  // parameters; the final 1 asks for binary results.
  if (PQsendQueryParams(client.conn(), text.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 1) == 0) {
    return map_pg_error(failure_from_conn(client.conn()), secret);
  }
  if (single_row) (void)PQsetSingleRowMode(client.conn());
  return core::ok();
}

std::vector<core::ColumnMeta> result_columns(const PGresult* result,
                                             std::span<const std::shared_ptr<const PgType>> types) {
  std::vector<core::ColumnMeta> columns;
  const int n = PQnfields(result);
  columns.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // `types` needs a non-null entry for every column, in column order.
    columns.push_back(pg_column_meta(PQfname(result, i), *types[static_cast<std::size_t>(i)]));
  }
  return columns;
}

core::Row row_cells(const PGresult* r, int row, std::span<const std::shared_ptr<const PgType>> types,
                    const PgCellLimits& limits) {
  core::Row cells;
  const int n = PQnfields(r);
  cells.reserve(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) {
    // PQgetvalue gives an empty string for NULL, so the separate null flag is what tells NULL from
    // an empty value. `row` must be below PQntuples, and `types` must cover every column.
    cells.emplace_back(pg_column_cell(*types[static_cast<std::size_t>(c)],
                                      reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, row, c)),
                                      static_cast<std::size_t>(PQgetlength(r, row, c)),
                                      PQgetisnull(r, row, c) != 0, limits));
  }
  return cells;
}

void drain_results(PGconn* conn) {
  // Each result is freed as it is read, errors included, so a caller that needs a failure must
  // take it before draining.
  while (PgResult r{PQgetResult(conn)}) {
  }
}

std::uint64_t affected_from_tag(std::string_view tag) {
  const std::size_t sp = tag.rfind(' ');
  const std::string_view last = sp == std::string_view::npos ? tag : tag.substr(sp + 1);
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  // The last word must be a number throughout: "UPDATE 12" gives 12, while "CREATE TABLE" ends in
  // "TABLE" and gives 0. An empty tag or a number beyond 64 bits also gives 0.
  if (ec != std::errc() || ptr != last.data() + last.size()) return 0;
  return n;
}

}  // namespace zv::engines::postgres
