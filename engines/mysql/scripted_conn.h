#pragma once

// A scripted stand-in of the catalog connection for tests: statement text in,
// rows or an error out, for the servers that do not run here.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/mysql/catalog.h"

namespace zv::engines::mysql {

// Answers each statement by the latest rule whose text it contains; records
// every statement with its bound values.
class ScriptedConn final : public MetaConn {
 public:
  struct Rule {
    std::string contains;
    core::Result<std::vector<core::TextRow>> answer;
  };
  void on(std::string contains, std::vector<core::TextRow> rows) {
    rules_.push_back(Rule{std::move(contains), std::move(rows)});
  }
  void fail(std::string contains, core::Error e) {
    rules_.push_back(Rule{std::move(contains), std::move(e)});
  }

  core::Result<std::vector<core::TextRow>> rows(std::string_view sql,
                                                std::span<const CatalogParam> params) override {
    sent.emplace_back(sql);
    bound.emplace_back(params.begin(), params.end());
    for (auto r = rules_.rbegin(); r != rules_.rend(); ++r) {
      if (sql.find(r->contains) != std::string_view::npos) return r->answer;
    }
    return std::vector<core::TextRow>{};
  }
  core::Result<NamedRows> named_rows(std::string_view sql) override {
    sent.emplace_back(sql);
    bound.emplace_back();
    for (auto r = named_.rbegin(); r != named_.rend(); ++r) {
      if (sql.find(r->first) != std::string_view::npos) return r->second;
    }
    return NamedRows{};
  }
  void on_named(std::string contains, core::Result<NamedRows> answer) {
    named_.emplace_back(std::move(contains), std::move(answer));
  }
  bool sent_containing(std::string_view part) const {
    for (const auto& s : sent) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> sent;
  std::vector<std::vector<CatalogParam>> bound;

 private:
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, core::Result<NamedRows>>> named_;
};

}  // namespace zv::engines::mysql
