/*
 * Builds the two prompts of a request together with the list of what they disclose, and reads SQL
 * blocks and model ids out of replies. In build_ai_prompt the task's text gives the user prompt
 * and a set of counted words; the words score the tables, the scores order them, and table lines
 * are written best first until a byte budget is used up. Foreign keys come after the tables
 * because a key is written only when both of its ends were. The disclosure is filled along the
 * same path, so its table list follows what the schema text holds. Nothing is kept between calls,
 * and list_ai_models is the one function here that sends a request.
 */
#include "app/ai.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "app/errors.h"
#include "core/dialect/dialect.h"
#include "core/profile/text.h"
#include "core/redact.h"
#include "core/text.h"

namespace zv::app {
namespace {

// Limits count bytes, not characters. This one holds for the question and for the SQL of both
// explain tasks; the error text has its own.
constexpr std::size_t kQuestionBytes = 20'000;
constexpr std::size_t kErrorBytes = 4'000;
// Shared by the table lines and the foreign key lines; the instructions around the schema are not
// counted.
constexpr std::size_t kSchemaBytes = 60'000;

// The message is redacted before it becomes an error, and the suggested action is cleared so that
// the message stands alone.
core::Error plain_invalid(std::string_view message) {
  core::Error e = core::Error::invalid_input(core::redact_secrets(message));
  e.action.reset();
  return e;
}

// ASCII is decided by plain comparisons, without a call into ICU, since SQL text is largely ASCII
// and this runs once per character of the request.
bool word_char(char32_t c) {
  if (c == U'_') return true;
  if (c < 0x80)
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  const auto u = static_cast<UChar32>(c);
  if (u_isUAlphabetic(u)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(u));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive and the length does not
// change. The price is that accented capitals do not match their small forms.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The raw name, without quoting or escapes; it goes into the disclosure, while the prompt text
// uses prompt_name.
std::string qualified(const core::ObjectRef& o) {
  return o.schema ? *o.schema + "." + o.name : o.name;
}

// Control characters and Unicode line breaks written as escapes: a text of
// the schema never starts a line of the prompt.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a byte from 0x80 up would be negative where char is signed, pass the test
    // against 0x20 and be escaped in the middle of a UTF-8 character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // U+0085 is the two bytes C2 85; the second is skipped here, the first by the loop.
      out += "\\u0085";
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Only the last byte tells them apart, and the
      // two extra steps leave the loop on the byte after the character.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A name of the schema text as the dialect writes an identifier, on one line.
std::string prompt_name(const core::SqlDialect& dialect, std::string_view name) {
  // Quoting comes first, on the real name, and escaping last, so a line break inside the quotes is
  // written as an escape too.
  return one_line(dialect.quote_identifier_if_needed(name));
}

std::string prompt_names(const core::SqlDialect& dialect, const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += prompt_name(dialect, names[i]);
  }
  return out;
}

// The address as shown: whatever stands before an "@" of the authority may
// be a user name and password.
std::string without_userinfo(std::string_view address) {
  const std::size_t scheme = address.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first slash, question mark or hash after the scheme, or at the end
  // of the text. An "@" further on, in a path, is therefore left alone.
  const std::size_t end = std::min(address.find_first_of("/?#", start), address.size());
  const std::size_t at = address.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(address);
  return std::string(address.substr(0, start)) + "***" + std::string(address.substr(at));
}

}  // namespace

std::vector<PromptWord> prompt_words(std::string_view text) {
  // Example: "Orders, orders by id" gives one entry, "orders" with count 2; "by" and "id" are too
  // short.
  std::vector<PromptWord> out;
  std::unordered_map<std::string, std::size_t> at;  // word to its place in `out`
  auto add = [&](std::string_view piece) {
    if (piece.size() <= 2) return;
    std::string word = lower_ascii(piece);
    // The place is taken before the push, so it is the index the new entry will get. The map keeps
    // its own copy of the word, which leaves this one free to be moved out.
    auto [it, fresh] = at.try_emplace(word, out.size());
    if (fresh)
      out.push_back({std::move(word), 1});
    else
      ++out[it->second].count;
  };
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    // next_code_point moves i past the character, so its first byte is remembered here: the piece
    // ends before the separator and the next one starts after it.
    const std::size_t at = i;
    const char32_t c = core::ptext::next_code_point(text, i);
    if (!word_char(c)) {
      add(text.substr(start, at - start));
      start = i;
    }
  }
  // The last piece has no separator behind it. For an empty text it is empty and add drops it.
  add(text.substr(start));
  return out;
}

// The plain definition of the score, one table at a time; table_relevance_scores has to give the
// same numbers. The word "orders" has the stem "order" and so matches "order_items"; the word
// "app_orders_old" matches a table "orders" because it holds the name.
std::uint64_t table_relevance(const core::SchemaTable& table,
                              const std::vector<PromptWord>& words) {
  const std::string name = lower_ascii(table.object.name);
  std::uint64_t score = 0;
  for (const PromptWord& w : words) {
    std::string_view stem = w.text;
    while (!stem.empty() && stem.back() == 's') stem.remove_suffix(1);
    // One test for both directions, so a word that matches both ways adds its count once. An empty
    // stem or an empty name matches by itself, since find of an empty string succeeds.
    if (name.find(stem) != std::string::npos || w.text.find(name) != std::string::npos)
      score += w.count;
  }
  return score;
}

namespace {

// Aho-Corasick over byte strings: every pattern found in a text, in one pass
// over the text, however many patterns there are.
class PatternSet {
 public:
  // The first loop builds a trie of the patterns, the second links its nodes. Patterns must be
  // distinct and not empty: a node keeps a single id, so a repeat would replace the earlier one,
  // and a pattern ending at the root is never reported.
  explicit PatternSet(const std::vector<std::string_view>& patterns) {
    for (std::size_t id = 0; id < patterns.size(); ++id) {
      int n = 0;
      for (unsigned char c : patterns[id]) {
        int next = child(n, c);
        if (next < 0) {
          next = static_cast<int>(nodes_.size());
          nodes_[static_cast<std::size_t>(n)].next.emplace_back(c, next);
          nodes_.emplace_back();
        }
        n = next;
      }
      nodes_[static_cast<std::size_t>(n)].out = static_cast<int>(id);
    }
    // Breadth first: a node's fail link leads to a shallower node, whose own links must already be
    // final. The queue grows during the loop and is therefore read by index.
    std::vector<int> queue{0};
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const int u = queue[q];
      for (const auto& [c, v] : node(u).next) {
        // Follows the parent's fail links to the nearest node that also continues with this byte.
        // Children of the root fail to the root; looking them up there would link them to
        // themselves.
        int f = node(u).fail;
        while (u != 0 && f != 0 && child(f, c) < 0) f = node(f).fail;
        const int g = u == 0 ? 0 : child(f, c);
        node(v).fail = g < 0 ? 0 : g;
        const Node& fn = node(node(v).fail);
        // With the patterns "order" and "der", the node of "order" fails to the node of "der",
        // where a pattern ends, so dict points there and scanning "orders" reports both at the
        // "r".
        node(v).dict = fn.out >= 0 ? node(v).fail : fn.dict;
        queue.push_back(v);
      }
    }
  }

  // Calls `found(id)` for each occurrence of a pattern in `text`.
  template <class F>
  void scan(std::string_view text, F&& found) const {
    // n is the node of the longest pattern beginning that ends at the current byte. On a mismatch
    // the fail links shorten it, so no byte of the text is read again.
    int n = 0;
    for (unsigned char c : text) {
      int next = child(n, c);
      while (next < 0 && n != 0) {
        n = node(n).fail;
        next = child(n, c);
      }
      n = next < 0 ? 0 : next;
      // The walk stops at -1 and at the root alike. A pattern that occurs twice in the text is
      // reported twice, so callers must drop repeats themselves.
      for (int m = node(n).out >= 0 ? n : node(n).dict; m > 0; m = node(m).dict) found(node(m).out);
    }
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> next;
    // The node of the longest proper suffix of this node's path that is also in the trie; 0 is the
    // root.
    int fail = 0;
    int out = -1;   // the pattern ending here
    int dict = -1;  // the nearest node down the fail links where a pattern ends
  };
  Node& node(int n) { return nodes_[static_cast<std::size_t>(n)]; }
  const Node& node(int n) const { return nodes_[static_cast<std::size_t>(n)]; }
  int child(int n, unsigned char c) const {
    for (const auto& [k, v] : node(n).next)
      if (k == c) return v;
    return -1;
  }
  // The root exists from the start, so a set without patterns can be scanned and finds nothing.
  std::vector<Node> nodes_{1};
};

}  // namespace

std::vector<std::uint64_t> table_relevance_scores(std::span<const core::SchemaTable> tables,
                                                  const std::vector<PromptWord>& words) {
  std::vector<std::uint64_t> scores(tables.size(), 0);
  if (words.empty()) return scores;
  std::vector<std::string> names;
  names.reserve(tables.size());
  // All names are stored before any view of them is taken below. Adding one later could move the
  // strings and leave the views in name_ids and distinct dangling.
  for (const core::SchemaTable& t : tables) names.push_back(lower_ascii(t.object.name));

  // Words grouped by stem; a word of only "s"s has the empty stem, which every name holds.
  std::uint64_t everywhere = 0, total = 0;
  std::unordered_map<std::string_view, std::size_t> stem_ids;
  std::vector<std::string_view> stems;
  std::vector<std::vector<std::size_t>> stem_words;
  std::vector<bool> counts_everywhere(words.size(), false);
  for (std::size_t w = 0; w < words.size(); ++w) {
    total += words[w].count;
    std::string_view stem = words[w].text;
    while (!stem.empty() && stem.back() == 's') stem.remove_suffix(1);
    if (stem.empty()) {
      everywhere += words[w].count;
      counts_everywhere[w] = true;
      continue;
    }
    // "order" and "orders" share the stem "order" and become one pattern with two words, which
    // keeps the patterns distinct.
    auto [it, fresh] = stem_ids.try_emplace(stem, stems.size());
    if (fresh) {
      stems.push_back(stem);
      stem_words.emplace_back();
    }
    stem_words[it->second].push_back(w);
  }

  // Which words hold each name: the names as patterns, each word scanned once.
  std::unordered_map<std::string_view, std::size_t> name_ids;
  std::vector<std::string_view> distinct;
  std::vector<std::vector<std::size_t>> name_tables;
  for (std::size_t t = 0; t < names.size(); ++t) {
    if (names[t].empty()) continue;
    // Tables of the same name in different schemas share one pattern, and name_tables leads from
    // it back to each of them.
    auto [it, fresh] = name_ids.try_emplace(names[t], distinct.size());
    if (fresh) {
      distinct.push_back(names[t]);
      name_tables.emplace_back();
    }
    name_tables[it->second].push_back(t);
  }
  std::vector<std::vector<std::size_t>> holders(tables.size());  // words that hold the name
  {
    const PatternSet by_name(distinct);
    // Holds the last word that reported each name, so a name occurring twice in one word is
    // recorded once. The start value, words.size(), is no word's index.
    std::vector<std::size_t> seen(distinct.size(), words.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
      // These words already count for each table through everywhere; recording them here would
      // only add work.
      if (counts_everywhere[w]) continue;
      by_name.scan(words[w].text, [&](int id) {
        const auto n = static_cast<std::size_t>(id);
        if (seen[n] == w) return;
        seen[n] = w;
        for (std::size_t t : name_tables[n]) holders[t].push_back(w);
      });
    }
  }

  const PatternSet by_stem(stems);
  std::vector<std::size_t> counted(words.size(),
                                   tables.size());  // the table a word last counted for
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (names[t].empty()) {
      scores[t] = total;  // every word holds the empty name
      continue;
    }
    std::uint64_t score = everywhere;
    // A word can arrive through its stem and through holders, but counts once per table. For the
    // table "orders" and the words "orders" (3 times) and "my_orders" (once), the stem "order"
    // adds 3, the held name adds 1 for "my_orders", and "orders" is not added again: 4.
    const auto count = [&](std::size_t w) {
      if (counted[w] == t) return;
      counted[w] = t;
      score += words[w].count;
    };
    by_stem.scan(names[t], [&](int id) {
      for (std::size_t w : stem_words[static_cast<std::size_t>(id)]) count(w);
    });
    for (std::size_t w : holders[t]) count(w);
    scores[t] = score;
  }
  return scores;
}

std::string_view ai_language_label(core::SqlFlavor flavor, std::string_view version) {
  using core::SqlFlavor;
  // Several servers share the postgres flavor and are told apart by their version text alone. The
  // views returned are string literals, so they outlive the arguments.
  switch (flavor) {
    case SqlFlavor::postgres:
      if (version.starts_with("CockroachDB")) return "CockroachDB (PostgreSQL-compatible)";
      if (version.starts_with("Amazon Redshift"))
        return "Amazon Redshift (PostgreSQL 8.0-based; no RETURNING, sequences or indexes)";
      if (version.starts_with("Greenplum") || version.find("Cloudberry") != std::string_view::npos)
        return "Greenplum / Apache Cloudberry (PostgreSQL-based MPP)";
      return "PostgreSQL";
    case SqlFlavor::mysql:
      return "MySQL/MariaDB";
    case SqlFlavor::sqlserver:
      return "SQL Server T-SQL";
    case SqlFlavor::oracle:
      return "Oracle SQL";
    case SqlFlavor::clickhouse:
      return "ClickHouse SQL";
    case SqlFlavor::duckdb:
      return "DuckDB SQL";
    case SqlFlavor::sqlite:
      return "SQLite";
    case SqlFlavor::snowflake:
      return "Snowflake SQL";
    case SqlFlavor::bigquery:
      return "BigQuery GoogleSQL (backtick `project.dataset.table` names)";
    case SqlFlavor::vertica:
      return "Vertica SQL";
    case SqlFlavor::mongodb:
      return "MongoDB shell (mongosh) syntax, e.g. db.orders.find({ \u2026 })";
    case SqlFlavor::partiql:
      return "DynamoDB PartiQL";
    case SqlFlavor::redis:
      return "Redis commands (one per line, redis-cli syntax)";
    case SqlFlavor::cql:
      return "Cassandra CQL (restrict the partition key; avoid ALLOW FILTERING)";
    case SqlFlavor::query_dsl:
      return "Elasticsearch requests in Kibana Dev Tools form (a `GET /index/_search` line, then "
             "the JSON body)";
    case SqlFlavor::cypher:
      return "Neo4j Cypher";
  }
  return "SQL";
}

std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The text is longer than the limit here, so reading the byte at the limit is in range. If a
  // two-byte character fills bytes 9 and 10 and the limit is 10, byte 10 is a continuation byte
  // and the cut moves back to 9.
  std::size_t n = limit;
  // A continuation byte at the cut means the character started before it.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

core::Result<AiPrompt> build_ai_prompt(const Settings& settings, core::SqlFlavor flavor,
                                       std::string_view server_version,
                                       const core::SchemaModel& schema, const AiRequest& request) {
  const std::string_view label = ai_language_label(flavor, server_version);
  AiPrompt out;
  std::vector<std::string> task_items;
  std::vector<PromptWord> words;
  switch (request.task) {
    case AiRequest::Task::sql:
      if (core::trim_unicode_space(request.question).empty())
        return plain_invalid("Ask a question first.");
      out.user = fmt::format("Write one {} query that answers:\n{}", label,
                             cut_utf8(request.question, kQuestionBytes));
      task_items = {"Your question"};
      words = prompt_words(request.question);
      break;
    case AiRequest::Task::explain_query: {
      // A password in the editor (ALTER USER ... PASSWORD '...') stays here.
      const std::string sql = core::redact_secrets(request.sql);
      out.user = fmt::format(
          "Explain what this query does, step by step, and point out problems:\n```sql\n{}\n```",
          cut_utf8(sql, kQuestionBytes));
      task_items = {"The SQL in the editor"};
      // The words come from the whole statement, not from the part that was cut to fit, so a table
      // named only near the end of a long script still ranks high.
      words = prompt_words(sql);
      break;
    }
    case AiRequest::Task::explain_error: {
      // Redaction runs before the cut; the other way round, a secret crossing the limit could be
      // left as a fragment that is no longer recognized.
      const std::string sql = core::redact_secrets(request.sql);
      const std::string error = core::redact_secrets(request.error);
      out.user = fmt::format("Explain this error and suggest a fix.\n```sql\n{}\n```\nError: {}",
                             cut_utf8(sql, kQuestionBytes), cut_utf8(error, kErrorBytes));
      task_items = {"The SQL in the editor",
                    "The error message (it may quote values from your data)"};
      words = prompt_words(sql);
      break;
    }
    case AiRequest::Task::summarize_schema:
      // No words are gathered for this task, so all scores are 0 and the tables keep the order of
      // the schema model.
      out.user = "Summarize this schema: the main entities, how they relate, and anything unusual.";
      break;
  }

  // The sort moves indices, not tables.
  const std::vector<std::uint64_t> scores = table_relevance_scores(schema.tables, words);
  std::vector<std::size_t> order(schema.tables.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so tables with equal scores stay in the order of the schema model and the same input
  // gives the same prompt.
  std::ranges::stable_sort(order,
                           [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

  // Every name is written as the dialect quotes identifiers, on one line: a
  // name cannot add lines that would read as instructions.
  const core::SqlDialect& dialect = core::dialect_for_flavor(flavor);
  std::string text;
  // Points into the caller's schema, which is not changed during this call.
  std::vector<const core::ObjectRef*> written;
  for (std::size_t i : order) {
    const core::SchemaTable& t = schema.tables[i];
    std::string name = qualified(t.object);
    // A finished line reads like: app.orders(id integer not null pk, note text).
    std::string line =
        (t.object.schema ? prompt_name(dialect, *t.object.schema) + "." : std::string()) +
        prompt_name(dialect, t.object.name) + "(";
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
      const core::SchemaColumn& col = t.columns[c];
      if (c) line += ", ";
      line += prompt_name(dialect, col.name);
      line += ' ';
      line += one_line(col.data_type);
      if (!col.nullable) line += " not null";
      if (col.primary_key) line += " pk";
    }
    line += ")\n";
    // Lines are never cut in half. The first one that does not fit ends the list, even if a
    // shorter one follows, so the tables sent are the best ranked ones without gaps.
    if (text.size() + line.size() > kSchemaBytes) break;
    text += line;
    written.push_back(&t.object);
    out.disclosure.tables.push_back(std::move(name));
  }
  // A key is described only between tables the text names.
  auto is_written = [&](const core::ObjectRef& ref, bool exact_schema) {
    // A source must match in name and schema. A target without a schema matches any written table
    // of that name, so a key to "customers" is accepted when app.customers was written.
    return std::ranges::any_of(written, [&](const core::ObjectRef* o) {
      if (o->name != ref.name) return false;
      return (exact_schema || ref.schema) ? o->schema == ref.schema : true;
    });
  };
  for (const core::ForeignKey& fk : schema.foreign_keys) {
    if (!is_written(fk.source, true) || !is_written(fk.target, false)) continue;
    std::string line = fmt::format(
        "fk {}.{}({}) -> {}({})\n", fk.source.schema ? prompt_name(dialect, *fk.source.schema) : "",
        prompt_name(dialect, fk.source.name), prompt_names(dialect, fk.columns),
        prompt_name(dialect, fk.target.name), prompt_names(dialect, fk.target_columns));
    // Keys get only the room the tables left, so a large schema may send few or none.
    if (text.size() + line.size() > kSchemaBytes) break;
    text += line;
  }

  const std::size_t n = out.disclosure.tables.size();
  out.disclosure.sent.push_back(
      fmt::format("Column names and types for {} table{}", n, n == 1 ? "" : "s"));
  out.disclosure.sent.push_back("The server's version text");
  for (std::string& item : task_items) out.disclosure.sent.push_back(std::move(item));
  // Fixed text that is not checked against the prompts; anything new in a prompt has to be weighed
  // against these items by hand.
  out.disclosure.not_sent = {"Credentials and connection details", "Row data", "Query results"};

  // The request for one statement in an sql block is what extract_sql_block relies on when it
  // reads the answer.
  out.system = fmt::format(
      "You help a developer working in a {} database ({}) inside a desktop SQL client. Use only "
      "the tables and columns in the schema below. When you write SQL, put exactly one statement "
      "in a ```sql block; the user reviews it and runs it themselves. Prefer read-only queries "
      "unless asked to change data, and say so clearly when a statement writes or deletes. Keep "
      "explanations short.\n\nSchema:\n{}",
      label, server_version, text);

  const AiProviderInfo& row = ai_provider_info(settings.ai_provider);
  out.provider =
      row.provider == AiProvider::custom
          ? "Custom endpoint " + without_userinfo(core::trim_unicode_space(settings.ai_endpoint))
          : std::string(row.name);
  out.model = std::string(core::trim_unicode_space(settings.ai_model));
  if (out.model.empty()) {
    // A custom endpoint never falls back on a default, even if its table row had one: the user has
    // to name the model.
    if (row.provider == AiProvider::custom || !row.default_model)
      return plain_invalid(
          "Choose a model in Settings \u2192 AI assistant (Load models lists the ones your key can "
          "use).");
    out.model = std::string(*row.default_model);
  }
  out.disclosure.provider = out.provider;
  out.disclosure.model = out.model;
  // Sizes in bytes, so a character outside ASCII counts as two to four.
  out.disclosure.characters = out.system.size() + out.user.size();
  return out;
}

std::optional<std::string> extract_sql_block(std::string_view text) {
  std::size_t start = text.find("```sql");
  if (start != std::string_view::npos) {
    start += 6;
  } else {
    start = text.find("```");
    if (start == std::string_view::npos) return std::nullopt;
    start += 3;
  }
  const std::size_t end = text.find("```", start);
  // An answer that breaks off before its closing fence gives nothing rather than half a statement.
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view block = core::trim_unicode_space(text.substr(start, end - start));
  if (block.empty()) return std::nullopt;
  return std::string(block);
}

std::vector<std::string> json_array_field_strings(const core::json::Value* value,
                                                  std::string_view key) {
  std::vector<std::string> out;
  // Null is accepted so that the result of a lookup can be passed on unchecked. Items of the wrong
  // shape are skipped one by one and do not spoil the rest.
  if (!value || !value->is_array()) return out;
  for (const core::json::Value& item : value->items()) {
    const core::json::Value* v = item.is_object() ? item.find(key) : nullptr;
    if (v && v->is_string()) out.push_back(v->as_string());
  }
  return out;
}

std::vector<std::string> gemini_model_names(const core::json::Value* models) {
  std::vector<std::string> out;
  if (!models || !models->is_array()) return out;
  for (const core::json::Value& item : models->items()) {
    if (!item.is_object()) continue;
    const core::json::Value* methods = item.find("supportedGenerationMethods");
    const core::json::Value* name = item.find("name");
    if (!methods || !methods->is_array() || !name || !name->is_string()) continue;
    const bool generates = std::ranges::any_of(methods->items(), [](const core::json::Value& m) {
      return m.is_string() && m.as_string() == "generateContent";
    });
    if (!generates) continue;
    // The prefix is dropped as often as it occurs: "models/models/a" becomes "a".
    std::string_view id = name->as_string();
    while (id.starts_with("models/")) id.remove_prefix(7);
    out.emplace_back(id);
  }
  return out;
}

bool is_chat_model(std::string_view id) {
  static constexpr std::array<std::string_view, 10> kOther{
      "embedding",  "embed",      "tts",   "whisper", "dall-e",
      "moderation", "transcribe", "image", "audio",   "realtime"};
  // Matches anywhere in the id and minds upper and lower case, so a single listed piece inside a
  // longer name is enough to leave the model out.
  return std::ranges::none_of(
      kOther, [&](std::string_view t) { return id.find(t) != std::string_view::npos; });
}

std::vector<std::string> ai_model_ids(AiApiStyle style, const core::json::Value& reply) {
  auto member = [&](std::string_view name) {
    return reply.is_object() ? reply.find(name) : nullptr;
  };
  std::vector<std::string> ids;
  switch (style) {
    case AiApiStyle::anthropic:
      ids = json_array_field_strings(member("data"), "id");
      break;
    case AiApiStyle::openai:
      ids = json_array_field_strings(member("data"), "id");
      // Some servers of this style list their models under another member. The filter runs after
      // this choice, so a data list holding only models that are not for chat ends up empty and
      // does not bring in the other list.
      if (ids.empty()) ids = json_array_field_strings(member("models"), "name");
      std::erase_if(ids, [](const std::string& id) { return !is_chat_model(id); });
      break;
    case AiApiStyle::gemini:
      ids = gemini_model_names(member("models"));
      break;
  }
  // Sorting has to come first, because unique removes only neighbouring repeats.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

core::Result<std::vector<std::string>> list_ai_models(const AiEndpoint& endpoint,
                                                      const AiTestSeam* seam) {
  engines::common::HttpClientOptions options;
  options.tls = endpoint.base_url.starts_with("https:") ? engines::common::TlsCheck::forced
                                                        : engines::common::TlsCheck::none;
  // With a key and a plain http address the client is held to this machine, so the key does not
  // cross a network in clear text.
  options.loopback_only = endpoint.key && endpoint.base_url.starts_with("http:");
  auto client =
      engines::common::HttpClient::create(std::move(options), seam ? &seam->http : nullptr);
  if (!client) return ai_network_error("HTTP client: " + client.error().message);
  engines::common::HttpRequest request;
  request.method = "GET";
  // Two styles ask for a large page because only one request is made and no further page is read.
  switch (endpoint.style) {
    case AiApiStyle::anthropic:
      request.url = endpoint.base_url + "/models?limit=1000";
      break;
    case AiApiStyle::openai:
      request.url = endpoint.base_url + "/models";
      break;
    case AiApiStyle::gemini:
      request.url = endpoint.base_url + "/models?pageSize=1000";
      break;
  }
  request.timeout = seam && seam->timeout ? *seam->timeout : std::chrono::milliseconds(30'000);
  request = ai_auth_headers(std::move(request), endpoint);
  auto reply = send_ai_request(**client, request, endpoint.provider, endpoint.key);
  // Wipes the header values before the reply is checked, so the copies of the key are overwritten
  // on the error path as well.
  for (engines::common::HttpHeader& h : request.headers) wipe_secret(h.value);
  if (!reply) return reply.error();
  return ai_model_ids(endpoint.style, *reply);
}

}  // namespace zv::app
