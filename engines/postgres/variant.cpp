/*
 * Recognises which server is behind a version() text and builds the version label from the same
 * text. Detection searches for product names, and the label function then cuts the text by the
 * rules of the variant it is given. The local helpers return views into their argument and copy
 * nothing, while labels are strings of their own.
 */
#include "engines/postgres/variant.h"

#include <charconv>

#include <fmt/format.h>

namespace zv::engines::postgres {
namespace {

// A fixed ASCII set: no locale, and no undefined behaviour for negative char values as with
// std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view first_word(std::string_view s) {
  s = trim(s);
  std::size_t end = 0;
  while (end < s.size() && !is_space(s[end])) ++end;
  return s.substr(0, end);
}

}  // namespace

PgVariant variant_for_engine(core::EngineKind kind) {
  switch (kind) {
    case core::EngineKind::cockroachdb:
      return PgVariant::CockroachDb;
    case core::EngineKind::redshift:
      return PgVariant::Redshift;
    case core::EngineKind::greenplum:
      return PgVariant::Greenplum;
    default:
      return PgVariant::Postgres;
  }
}

DetectedVariant detect_pg_variant(std::string_view text) {
  DetectedVariant out;
  constexpr std::string_view kPrefix = "PostgreSQL ";
  if (text.starts_with(kPrefix)) {
    std::string_view major = text.substr(kPrefix.size());
    // Only a number that fills the part before the first dot counts: "PostgreSQL 8.0.2 on ..."
    // gives 8 and sets `pre_v10`, while "16beta1" leaves it false.
    major = major.substr(0, major.find('.'));
    // std::from_chars does not accept a leading plus.
    if (major.starts_with('+')) major.remove_prefix(1);
    std::uint32_t n = 0;
    auto [ptr, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
    if (!major.empty() && ec == std::errc() && ptr == major.data() + major.size()) out.pre_v10 = n < 10;
  }
  // The names are searched in the whole text, whatever the prefix said, because the other servers'
  // texts can begin with "PostgreSQL" too.
  if (text.find("CockroachDB") != std::string_view::npos) {
    out.variant = PgVariant::CockroachDb;
  } else if (text.find("Redshift") != std::string_view::npos) {
    out.variant = PgVariant::Redshift;
  } else if (text.find("Greenplum") != std::string_view::npos ||
             text.find("Cloudberry") != std::string_view::npos) {
    out.variant = PgVariant::Greenplum;
  }
  return out;
}

std::string pg_display_version(PgVariant variant, std::string_view text,
                               std::optional<std::string_view> server_version) {
  switch (variant) {
    case PgVariant::CockroachDb: {
      std::string_view rest = text;
      while (true) {
        // Trim first: `first_word` skips leading blanks, but `remove_prefix` counts from the start
        // of `rest`, so the two must agree.
        rest = trim(rest);
        if (rest.empty()) break;
        std::string_view word = first_word(rest);
        rest.remove_prefix(word.size());
        if (word.starts_with('v')) {
          while (word.starts_with('v')) word.remove_prefix(1);
          return fmt::format("CockroachDB {}", word);
        }
      }
      return "CockroachDB ";
    }
    case PgVariant::Redshift: {
      const std::size_t at = text.rfind("Redshift");
      std::string_view after = at == std::string_view::npos ? std::string_view() : text.substr(at + 8);
      // With nothing after the name the label ends in a blank, which the loop below removes.
      std::string label = fmt::format("Amazon Redshift {}", trim(after));
      while (!label.empty() && is_space(label.back())) label.pop_back();
      return label;
    }
    case PgVariant::Greenplum: {
      std::string_view name = text;
      // "PostgreSQL 12.12 (Greenplum Database 7.0.0 build ..." becomes "Greenplum 7.0.0", and with
      // a server_version of 12.12 "Greenplum 7.0.0 (PostgreSQL 12.12)".
      if (auto open = name.find('('); open != std::string_view::npos) name = name.substr(open + 1);
      if (auto build = name.find(" build"); build != std::string_view::npos) name = name.substr(0, build);
      std::string cleaned;
      constexpr std::string_view kDatabase = " Database";
      for (std::size_t i = 0; i < name.size();) {
        if (name.substr(i).starts_with(kDatabase)) {
          i += kDatabase.size();
        } else {
          cleaned += name[i++];
        }
      }
      const std::string_view trimmed = trim(cleaned);
      if (server_version) {
        const std::string_view word = first_word(*server_version);
        if (!word.empty()) return fmt::format("{} (PostgreSQL {})", trimmed, word);
      }
      return std::string(trimmed);
    }
    case PgVariant::Postgres:
      break;
  }
  return fmt::format("PostgreSQL {}", server_version ? first_word(*server_version) : std::string_view());
}

}  // namespace zv::engines::postgres
