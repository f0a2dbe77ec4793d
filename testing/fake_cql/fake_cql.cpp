#include "testing/fake_cql/fake_cql.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>

namespace zv::testing {

namespace {

// ---- Wire: our own reading and writing, apart from the client's ----

void w8(std::string& o, unsigned v) { o.push_back(static_cast<char>(v & 0xFF)); }
void w16(std::string& o, unsigned v) {
  w8(o, v >> 8);
  w8(o, v);
}
void w32(std::string& o, std::uint32_t v) {
  w16(o, v >> 16);
  w16(o, v & 0xFFFF);
}
void w64(std::string& o, std::uint64_t v) {
  w32(o, static_cast<std::uint32_t>(v >> 32));
  w32(o, static_cast<std::uint32_t>(v));
}
void wstr(std::string& o, std::string_view s) {
  w16(o, static_cast<unsigned>(s.size()));
  o += s;
}
void wbytes(std::string& o, const std::optional<std::string>& b) {
  if (!b) {
    w32(o, 0xFFFFFFFFu);
    return;
  }
  w32(o, static_cast<std::uint32_t>(b->size()));
  o += *b;
}

struct In {
  std::string_view b;
  std::size_t p = 0;
  bool bad = false;
  std::string_view take(std::size_t n) {
    if (bad || n > b.size() - p) {
      bad = true;
      return {};
    }
    auto s = b.substr(p, n);
    p += n;
    return s;
  }
  std::uint64_t num(std::size_t n) {
    std::uint64_t v = 0;
    for (char c : take(n)) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
  }
  std::string str() { return std::string(take(num(2))); }
  std::string long_str() { return std::string(take(num(4))); }
  std::optional<std::string> bytes() {
    auto n = static_cast<std::int32_t>(num(4));
    if (n < 0) return std::nullopt;
    return std::string(take(static_cast<std::size_t>(n)));
  }
};

// ---- Types, as CQL text and as the protocol's option ids ----

struct FType {
  std::string name;         // native name, or list/set/map/tuple/frozen/vector/udt
  std::vector<FType> args;  // a user type's: its field types
  int dim = 0;
  // A user type: its keyspace, name and field names.
  std::string udt_keyspace = {};
  std::string udt_name = {};
  std::vector<std::string> fields = {};
  std::string text() const {
    if (name == "udt") return udt_name;
    if (args.empty()) return name;
    std::string s = name + "<";
    for (std::size_t i = 0; i < args.size(); ++i) s += (i ? ", " : "") + args[i].text();
    if (name == "vector") s += ", " + std::to_string(dim);
    return s + ">";
  }
};

const std::map<std::string, unsigned>& native_ids() {
  static const std::map<std::string, unsigned> ids = {
      {"ascii", 1},    {"bigint", 2},     {"blob", 3},  {"boolean", 4},   {"counter", 5},
      {"decimal", 6},  {"double", 7},     {"float", 8}, {"int", 9},       {"text", 13},
      {"varchar", 13}, {"timestamp", 11}, {"uuid", 12}, {"varint", 14},   {"timeuuid", 15},
      {"inet", 16},    {"date", 17},      {"time", 18}, {"smallint", 19}, {"tinyint", 20},
  };
  return ids;
}

const std::map<std::string, std::string>& marshal_names() {
  static const std::map<std::string, std::string> m = {
      {"float", "FloatType"}, {"double", "DoubleType"}, {"int", "Int32Type"},
      {"bigint", "LongType"}, {"text", "UTF8Type"},     {"boolean", "BooleanType"},
  };
  return m;
}

void write_option(std::string& o, const FType& t) {
  if (t.name == "frozen") return write_option(o, t.args[0]);
  if (auto it = native_ids().find(t.name); it != native_ids().end()) return w16(o, it->second);
  if (t.name == "duration") {
    w16(o, 0);
    wstr(o, "org.apache.cassandra.db.marshal.DurationType");
  } else if (t.name == "vector") {
    w16(o, 0);
    auto it = marshal_names().find(t.args[0].name);
    std::string elem = it == marshal_names().end() ? "BytesType" : it->second;
    wstr(o, "org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal." + elem +
                ", " + std::to_string(t.dim) + ")");
  } else if (t.name == "list" || t.name == "set") {
    w16(o, t.name == "list" ? 0x20 : 0x22);
    write_option(o, t.args[0]);
  } else if (t.name == "map") {
    w16(o, 0x21);
    write_option(o, t.args[0]);
    write_option(o, t.args[1]);
  } else if (t.name == "udt") {
    w16(o, 0x30);
    wstr(o, t.udt_keyspace);
    wstr(o, t.udt_name);
    w16(o, static_cast<unsigned>(t.args.size()));
    for (std::size_t i = 0; i < t.args.size(); ++i) {
      wstr(o, t.fields[i]);
      write_option(o, t.args[i]);
    }
  } else if (t.name == "tuple") {
    w16(o, 0x31);
    w16(o, static_cast<unsigned>(t.args.size()));
    for (const auto& a : t.args) write_option(o, a);
  } else {
    w16(o, 3);  // unknown: bytes
  }
}

// ---- CQL tokens ----

struct Tok {
  enum Kind { ident, quoted, str, number, hex, uuid, punct, marker, end } kind = end;
  std::string text;
};

bool is_uuid_at(std::string_view s, std::size_t i) {
  if (s.size() - i < 36) return false;
  for (std::size_t k = 0; k < 36; ++k) {
    const char c = s[i + k];
    const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return s.size() - i == 36 || !std::isalnum(static_cast<unsigned char>(s[i + 36]));
}

std::optional<std::vector<Tok>> tokenize(std::string_view s) {
  std::vector<Tok> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if ((c == '-' || c == '/') && i + 1 < s.size() && s[i + 1] == c) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (is_uuid_at(s, i)) {
      out.push_back({Tok::uuid, std::string(s.substr(i, 36))});
      i += 36;
    } else if (c == '\'') {
      std::string v;
      ++i;
      while (true) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '\'') {
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            v += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        v += s[i++];
      }
      out.push_back({Tok::str, v});
    } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '$') {
      const std::size_t close = s.find("$$", i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      out.push_back({Tok::str, std::string(s.substr(i + 2, close - i - 2))});
      i = close + 2;
    } else if (c == '"') {
      std::string v;
      ++i;
      // A doubled quote stands for one inside the name.
      while (i < s.size() && (s[i] != '"' || (i + 1 < s.size() && s[i + 1] == '"'))) {
        if (s[i] == '"') ++i;
        v += s[i++];
      }
      if (i >= s.size()) return std::nullopt;
      ++i;
      out.push_back({Tok::quoted, v});
    } else if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      std::size_t j = i + 2;
      while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Tok::hex, std::string(s.substr(i + 2, j - i - 2))});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '-' && i + 1 < s.size() &&
                (std::isdigit(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '.'))) {
      std::size_t j = i + 1;
      while (j < s.size() &&
             (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.' || s[j] == 'e' ||
              s[j] == 'E' ||
              ((s[j] == '-' || s[j] == '+') && (s[j - 1] == 'e' || s[j - 1] == 'E')))) {
        ++j;
      }
      out.push_back({Tok::number, std::string(s.substr(i, j - i))});
      i = j;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      std::string w(s.substr(i, j - i));
      for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.push_back({Tok::ident, w});
      i = j;
    } else if (c == '?') {
      out.push_back({Tok::marker, "?"});
      ++i;
    } else if (std::strchr("(),;=<>*.{}[]:+-", c) != nullptr) {
      std::string p(1, c);
      if ((c == '<' || c == '>') && i + 1 < s.size() && s[i + 1] == '=') p += s[++i];
      out.push_back({Tok::punct, p});
      ++i;
    } else {
      return std::nullopt;
    }
  }
  out.push_back({Tok::end, ""});
  return out;
}

// ---- Statements ----

struct Term {
  Tok tok;          // literal
  int marker = -1;  // bind marker position
  bool is_null() const { return marker < 0 && tok.kind == Tok::ident && tok.text == "null"; }
};

struct Cond {
  std::string col;
  std::string op;
  std::vector<Term> terms;  // one, or the list of IN
};

// DESCRIBE reads this keyspace's table of rendered statements.
constexpr std::string_view kDescribeKeyspace = "zv_fake_describe";

struct ColDef {
  std::string name;
  FType type;
  bool is_static = false;
};

struct Stmt {
  enum Kind {
    use,
    create_ks,
    drop_ks,
    create_table,
    drop_table,
    truncate,
    insert,
    select,
    update,
    del,
    create_type,
    drop_type,
    create_index,
    drop_index,
    alter_table,
    alter_ks,
    create_view,
    drop_view,
    create_function,
    drop_function
  } kind = use;
  /// Views: the base table. Functions: the argument types, return type,
  /// language and body.
  std::string base_table, returns, language, body;
  std::string index_name, index_column;
  /// UPDATE's counter changes: column, and +1 or -1 for the term's sign.
  std::map<std::string, int> deltas;
  std::string ks, table;
  bool if_not_exists = false, if_exists = false;
  std::vector<std::string> cols;
  std::vector<Term> values;
  std::vector<std::pair<std::string, Term>> sets;
  std::vector<Cond> where;
  std::vector<Cond> conditions;  // IF col = term
  bool star = false, count = false, allow_filtering = false;
  /// SELECT's ORDER BY: each column and whether it is descending, in order.
  std::vector<std::pair<std::string, bool>> orderings;
  std::optional<Term> limit, timestamp, ttl;
  std::vector<ColDef> defs;
  std::vector<std::string> pk, ck;
  /// CLUSTERING ORDER BY's descending columns, and the comment option.
  std::set<std::string> desc;
  std::string comment;
  int markers = 0;
};

struct Failure {
  std::int32_t code;
  std::string message;
  /// The fields after the message that the code carries.
  std::string extra;
};

class Parser {
 public:
  explicit Parser(std::vector<Tok> t) : t_(std::move(t)) {}

  std::optional<Stmt> parse(Failure& f) {
    Stmt s;
    bool ok = statement(s);
    if (ok && peek_p(";")) ++i_;
    if (!ok || t_[i_].kind != Tok::end) {
      f = {0x2000,
           "line 1:" + std::to_string(i_) + " no viable alternative at input '" + t_[i_].text + "'",
           {}};
      return std::nullopt;
    }
    return s;
  }

 private:
  bool kw(std::string_view w) {
    if (t_[i_].kind == Tok::ident && t_[i_].text == w) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek_p(std::string_view p) const { return t_[i_].kind == Tok::punct && t_[i_].text == p; }
  bool p(std::string_view s) {
    if (peek_p(s)) {
      ++i_;
      return true;
    }
    return false;
  }
  bool name(std::string& out) {
    if (t_[i_].kind == Tok::ident || t_[i_].kind == Tok::quoted) {
      out = t_[i_++].text;
      return true;
    }
    return false;
  }
  bool qualified(Stmt& s) {
    std::string a;
    if (!name(a)) return false;
    if (p(".")) {
      s.ks = a;
      return name(s.table);
    }
    s.table = a;
    return true;
  }
  bool term(Stmt& s, Term& t) {
    if (t_[i_].kind == Tok::marker) {
      t.marker = s.markers++;
      ++i_;
      return true;
    }
    const auto k = t_[i_].kind;
    if (k == Tok::str || k == Tok::number || k == Tok::hex || k == Tok::uuid ||
        (k == Tok::ident &&
         (t_[i_].text == "true" || t_[i_].text == "false" || t_[i_].text == "null"))) {
      t.tok = t_[i_++];
      return true;
    }
    return false;
  }
  bool type(FType& t) {
    if (!name(t.name)) return false;
    if (t.name == "varchar") t.name = "text";
    if (!p("<")) return true;
    do {
      if (t.name == "vector" && t.args.size() == 1) {
        if (t_[i_].kind != Tok::number) return false;
        t.dim = std::atoi(t_[i_++].text.c_str());
        continue;
      }
      FType a;
      if (!type(a)) return false;
      t.args.push_back(std::move(a));
    } while (p(","));
    return p(">");
  }
  bool if_exists_clause(Stmt& s, bool allow_not) {
    if (!kw("if")) return true;
    if (allow_not && kw("not")) {
      s.if_not_exists = true;
      return kw("exists");
    }
    if (kw("exists")) {
      s.if_exists = true;
      return true;
    }
    return false;
  }
  bool using_clause(Stmt& s) {
    if (!kw("using")) return true;
    do {
      Term t;
      if (kw("timestamp")) {
        if (!term(s, t)) return false;
        s.timestamp = t;
      } else if (kw("ttl")) {
        if (!term(s, t)) return false;
        s.ttl = t;
      } else {
        return false;
      }
    } while (kw("and"));
    return true;
  }
  bool conds(Stmt& s, std::vector<Cond>& out) {
    do {
      Cond c;
      if (t_[i_].kind == Tok::ident && t_[i_].text == "token" && t_[i_ + 1].kind == Tok::punct &&
          t_[i_ + 1].text == "(") {
        i_ += 2;
        std::string n;
        if (!name(n) || !p(")")) return false;
        c.col = "token(" + n + ")";
      } else if (!name(c.col)) {
        return false;
      }
      if (kw("in")) {
        c.op = "in";
        if (!p("(")) return false;
        do {
          Term t;
          if (!term(s, t)) return false;
          c.terms.push_back(t);
        } while (p(","));
        if (!p(")")) return false;
      } else {
        for (std::string_view op : {"=", "<", ">", "<=", ">="}) {
          if (p(op)) c.op = std::string(op);
        }
        Term t;
        if (c.op.empty() || !term(s, t)) return false;
        c.terms.push_back(t);
      }
      out.push_back(std::move(c));
    } while (kw("and"));
    return true;
  }
  void skip_rest() {
    while (t_[i_].kind != Tok::end && !peek_p(";")) ++i_;
  }
  // After WITH: the clustering order and the comment are kept, other
  // options are read past.
  bool table_options(Stmt& s) {
    do {
      if (kw("clustering")) {
        if (!kw("order") || !kw("by") || !p("(")) return false;
        do {
          std::string n;
          if (!name(n)) return false;
          if (kw("desc")) {
            s.desc.insert(n);
          } else {
            kw("asc");
          }
        } while (p(","));
        if (!p(")")) return false;
        continue;
      }
      if (kw("comment")) {
        if (!p("=") || t_[i_].kind != Tok::str) return false;
        s.comment = t_[i_++].text;
        continue;
      }
      while (t_[i_].kind != Tok::end && !peek_p(";") &&
             !(t_[i_].kind == Tok::ident && t_[i_].text == "and"))
        ++i_;
    } while (kw("and"));
    return true;
  }
  bool key_clause(Stmt& s) {
    if (!kw("primary") || !kw("key") || !p("(")) return false;
    if (p("(")) {
      do {
        std::string n;
        if (!name(n)) return false;
        s.pk.push_back(n);
      } while (p(","));
      if (!p(")")) return false;
    } else {
      std::string n;
      if (!name(n)) return false;
      s.pk.push_back(n);
    }
    while (p(",")) {
      std::string n;
      if (!name(n)) return false;
      s.ck.push_back(n);
    }
    return p(")");
  }
  bool statement(Stmt& s) {
    if (kw("describe") || kw("desc")) {
      // Read as a select of the fake's own describe table, which renders the
      // object's statements.
      std::string word;
      if (kw("keyspace")) {
        word = "keyspace";
      } else if (kw("table")) {
        word = "table";
      } else if (kw("type")) {
        word = "type";
      } else if (kw("materialized") && kw("view")) {
        word = "view";
      } else {
        return false;
      }
      Stmt target;
      if (word == "keyspace") {
        if (!name(target.ks)) return false;
      } else if (!qualified(target)) {
        return false;
      }
      s.kind = Stmt::select;
      s.star = true;
      s.ks = std::string(kDescribeKeyspace);
      s.table = word + "\n" + target.ks + "\n" + target.table;
      return true;
    }
    if (kw("use")) {
      s.kind = Stmt::use;
      return name(s.ks);
    }
    if (kw("create")) {
      if (kw("keyspace")) {
        s.kind = Stmt::create_ks;
        if (!if_exists_clause(s, true) || !name(s.ks) || !kw("with")) return false;
        skip_rest();
        return true;
      }
      if (kw("materialized")) {
        s.kind = Stmt::create_view;
        if (!kw("view") || !if_exists_clause(s, true) || !qualified(s) || !kw("as") ||
            !kw("select"))
          return false;
        while (t_[i_].kind != Tok::end && !kw("from")) ++i_;
        std::string a;
        if (!name(a)) return false;
        if (p(".")) {
          if (!name(s.base_table)) return false;
        } else {
          s.base_table = a;
        }
        while (t_[i_].kind != Tok::end && !peek_p(";") &&
               !(t_[i_].kind == Tok::ident && t_[i_].text == "primary"))
          ++i_;
        if (t_[i_].kind == Tok::end || peek_p(";")) return true;
        if (!key_clause(s)) return false;
        if (kw("with") && !table_options(s)) return false;
        return true;
      }
      if (kw("or")) {
        if (!kw("replace")) return false;
        s.if_exists = true;  // OR REPLACE
      }
      if (kw("function")) {
        s.kind = Stmt::create_function;
        if (!if_exists_clause(s, true) || !qualified(s) || !p("(")) return false;
        if (!p(")")) {
          do {
            ColDef d;
            if (!name(d.name) || !type(d.type)) return false;
            s.defs.push_back(std::move(d));
          } while (p(","));
          if (!p(")")) return false;
        }
        while (t_[i_].kind != Tok::end && !kw("returns")) ++i_;
        if (kw("null")) {  // RETURNS NULL ON NULL INPUT
          while (t_[i_].kind != Tok::end && !kw("returns")) ++i_;
        }
        FType r;
        if (!type(r) || !kw("language") || !name(s.language) || !kw("as") ||
            t_[i_].kind != Tok::str)
          return false;
        s.returns = r.text();
        s.body = t_[i_++].text;
        return true;
      }
      if (kw("type")) {
        s.kind = Stmt::create_type;
        if (!if_exists_clause(s, true) || !qualified(s) || !p("(")) return false;
        do {
          ColDef d;
          if (!name(d.name) || !type(d.type)) return false;
          s.defs.push_back(std::move(d));
        } while (p(","));
        return p(")");
      }
      if (kw("index")) {
        s.kind = Stmt::create_index;
        if (!if_exists_clause(s, true)) return false;
        if (!kw("on")) {
          if (!name(s.index_name) || !kw("on")) return false;
        }
        if (!qualified(s) || !p("(") || !name(s.index_column) || !p(")")) return false;
        if (s.index_name.empty()) s.index_name = s.table + "_" + s.index_column + "_idx";
        return true;
      }
      if (kw("table") || kw("columnfamily")) {
        s.kind = Stmt::create_table;
        if (!if_exists_clause(s, true) || !qualified(s) || !p("(")) return false;
        do {
          if (kw("primary")) {
            if (!kw("key") || !p("(")) return false;
            if (p("(")) {
              do {
                std::string n;
                if (!name(n)) return false;
                s.pk.push_back(n);
              } while (p(","));
              if (!p(")")) return false;
            } else {
              std::string n;
              if (!name(n)) return false;
              s.pk.push_back(n);
            }
            while (p(",")) {
              std::string n;
              if (!name(n)) return false;
              s.ck.push_back(n);
            }
            if (!p(")")) return false;
            continue;
          }
          ColDef d;
          if (!name(d.name) || !type(d.type)) return false;
          if (kw("static")) d.is_static = true;
          if (kw("primary")) {
            if (!kw("key")) return false;
            s.pk.push_back(d.name);
          }
          s.defs.push_back(std::move(d));
        } while (p(","));
        if (!p(")")) return false;
        if (kw("with") && !table_options(s)) return false;
        return !s.pk.empty();
      }
      return false;
    }
    if (kw("drop")) {
      if (kw("keyspace")) {
        s.kind = Stmt::drop_ks;
        return if_exists_clause(s, false) && name(s.ks);
      }
      if (kw("table")) {
        s.kind = Stmt::drop_table;
        return if_exists_clause(s, false) && qualified(s);
      }
      if (kw("materialized")) {
        s.kind = Stmt::drop_view;
        return kw("view") && if_exists_clause(s, false) && qualified(s);
      }
      if (kw("function")) {
        s.kind = Stmt::drop_function;
        return if_exists_clause(s, false) && qualified(s);
      }
      if (kw("type")) {
        s.kind = Stmt::drop_type;
        return if_exists_clause(s, false) && qualified(s);
      }
      if (kw("index")) {
        s.kind = Stmt::drop_index;
        if (!if_exists_clause(s, false)) return false;
        std::string a;
        if (!name(a)) return false;
        if (p(".")) {
          s.ks = a;
          return name(s.index_name);
        }
        s.index_name = a;
        return true;
      }
      return false;
    }
    if (kw("alter")) {
      if (kw("keyspace")) {
        s.kind = Stmt::alter_ks;
        if (!name(s.ks) || !kw("with")) return false;
        skip_rest();
        return true;
      }
      if (!kw("table")) return false;
      s.kind = Stmt::alter_table;
      if (!qualified(s)) return false;
      if (kw("add")) {
        const bool paren = p("(");
        do {
          ColDef d;
          if (!name(d.name) || !type(d.type)) return false;
          if (kw("static")) d.is_static = true;
          s.defs.push_back(std::move(d));
        } while (p(","));
        return !paren || p(")");
      }
      if (kw("drop")) {
        const bool paren = p("(");
        do {
          std::string n;
          if (!name(n)) return false;
          s.cols.push_back(n);
        } while (p(","));
        return !paren || p(")");
      }
      return false;
    }
    if (kw("truncate")) {
      s.kind = Stmt::truncate;
      kw("table");
      return qualified(s);
    }
    if (kw("insert")) {
      s.kind = Stmt::insert;
      if (!kw("into") || !qualified(s) || !p("(")) return false;
      do {
        std::string n;
        if (!name(n)) return false;
        s.cols.push_back(n);
      } while (p(","));
      if (!p(")") || !kw("values") || !p("(")) return false;
      do {
        Term t;
        if (!term(s, t)) return false;
        s.values.push_back(t);
      } while (p(","));
      if (!p(")") || s.values.size() != s.cols.size()) return false;
      if (!if_exists_clause(s, true) || !using_clause(s)) return false;
      return true;
    }
    if (kw("update")) {
      s.kind = Stmt::update;
      if (!qualified(s) || !using_clause(s) || !kw("set")) return false;
      do {
        std::string n;
        Term t;
        if (!name(n) || !p("=")) return false;
        // A counter change: c = c + n or c = c - n.
        if (t_[i_].kind == Tok::ident && t_[i_].text == n && t_[i_ + 1].kind != Tok::end) {
          ++i_;
          int sign = 0;
          if (p("+")) {
            sign = 1;
          } else if (p("-")) {
            sign = -1;
          } else if (t_[i_].kind == Tok::number && t_[i_].text[0] == '-') {
            sign = 1;  // "c = c -1": the sign sits on the number
          }
          if (sign == 0) return false;
          s.deltas[n] = sign;
        }
        if (!term(s, t)) return false;
        s.sets.emplace_back(n, t);
      } while (p(","));
      if (!kw("where") || !conds(s, s.where)) return false;
      if (kw("if")) {
        if (kw("exists")) {
          s.if_exists = true;
        } else if (!conds(s, s.conditions)) {
          return false;
        }
      }
      return true;
    }
    if (kw("delete")) {
      s.kind = Stmt::del;
      if (!kw("from") || !qualified(s) || !using_clause(s) || !kw("where") || !conds(s, s.where))
        return false;
      if (kw("if")) {
        if (kw("exists")) {
          s.if_exists = true;
        } else if (!conds(s, s.conditions)) {
          return false;
        }
      }
      return true;
    }
    if (kw("select")) {
      s.kind = Stmt::select;
      if (p("*")) {
        s.star = true;
      } else if (kw("count")) {
        if (!p("(") || !(p("*") || kw("1")) || !p(")")) return false;
        s.count = true;
      } else {
        do {
          std::string n;
          if (!name(n)) return false;
          s.cols.push_back(n);
        } while (p(","));
      }
      if (!kw("from") || !qualified(s)) return false;
      if (kw("where") && !conds(s, s.where)) return false;
      if (kw("order")) {
        if (!kw("by")) return false;
        do {
          std::string n;
          if (!name(n)) return false;
          const bool desc = kw("desc");
          if (!desc) kw("asc");
          s.orderings.emplace_back(std::move(n), desc);
        } while (p(","));
      }
      if (kw("limit")) {
        Term t;
        if (!term(s, t)) return false;
        s.limit = t;
      }
      if (kw("allow")) {
        if (!kw("filtering")) return false;
        s.allow_filtering = true;
      }
      return true;
    }
    return false;
  }

  std::vector<Tok> t_;
  std::size_t i_ = 0;
};

// ---- Literals to wire bytes ----

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A date literal as the server reads one: a string 'yyyy-mm-dd' that is a
// day of the calendar (a year of more than four digits takes a sign), or
// the wire form itself, days with the epoch at 2^31, as digits or an
// integer. The wire form is those days, unsigned.
std::optional<std::uint32_t> date_literal(const std::string& text, std::string& why) {
  const bool digits =
      !text.empty() &&
      text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) == std::string::npos &&
      text != "-";
  if (digits) {
    std::int64_t raw = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), raw);
    if (ec != std::errc() || end != text.data() + text.size() || raw < 0 ||
        raw > std::int64_t{0xffffffff}) {
      why = "Unable to make unsigned int (for date) from: '" + text + "'";
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(raw);
  }
  why = "Unable to coerce '" + text + "' to a formatted date (long)";
  std::size_t i = 0;
  const bool sign = !text.empty() && (text[0] == '+' || text[0] == '-');
  if (sign) ++i;
  const std::size_t year_start = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  const std::size_t year_digits = i - year_start;
  // Four digits, or up to six after a sign: every such day fits the wire form.
  if (year_digits < 4 || year_digits > (sign ? 6u : 4u)) return std::nullopt;
  const auto two = [&](std::size_t at, unsigned& out) {
    if (at + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1])))
      return false;
    out = static_cast<unsigned>((text[at] - '0') * 10 + (text[at + 1] - '0'));
    return true;
  };
  unsigned month = 0, day = 0;
  if (i + 6 != text.size() || text[i] != '-' || text[i + 3] != '-' || !two(i + 1, month) ||
      !two(i + 4, day))
    return std::nullopt;
  std::int64_t year = std::stoll(text.substr(year_start, year_digits));
  if (text[0] == '-') year = -year;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > (month == 2 && leap ? 29u : kDays[month - 1]))
    return std::nullopt;
  return static_cast<std::uint32_t>(days_from_civil(year, month, day) + (std::int64_t{1} << 31));
}

std::optional<std::string> encode_literal(const Tok& t, const FType& type, std::string& why) {
  const std::string& n = type.name == "frozen" ? type.args[0].name : type.name;
  auto be = [](std::int64_t v, int bytes) {
    std::string o;
    for (int s = (bytes - 1) * 8; s >= 0; s -= 8)
      o.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> s));
    return o;
  };
  auto integer = [&](int bytes) -> std::optional<std::string> {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
    if (t.kind != Tok::number || ec != std::errc() || p != t.text.data() + t.text.size()) {
      why = "Invalid INTEGER constant (" + t.text + ") for \"" + n + "\" of type " + n;
      return std::nullopt;
    }
    return be(v, bytes);
  };
  if (n == "int") return integer(4);
  if (n == "bigint" || n == "counter" || n == "timestamp") return integer(8);
  if (n == "smallint") return integer(2);
  if (n == "tinyint") return integer(1);
  if ((n == "text" || n == "ascii") && t.kind == Tok::str) return t.text;
  if (n == "date" && (t.kind == Tok::str || t.kind == Tok::number)) {
    auto days = date_literal(t.text, why);
    if (!days) return std::nullopt;
    return be(*days, 4);
  }
  if (n == "boolean" && t.kind == Tok::ident)
    return std::string(1, t.text == "true" ? '\x01' : '\x00');
  if ((n == "double" || n == "float") && t.kind == Tok::number) {
    double d = std::strtod(t.text.c_str(), nullptr);
    if (n == "float") return be(std::bit_cast<std::uint32_t>(static_cast<float>(d)), 4);
    return be(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(d)), 8);
  }
  if (n == "blob" && t.kind == Tok::hex && t.text.size() % 2 == 0) {
    std::string o;
    for (std::size_t i = 0; i < t.text.size(); i += 2)
      o.push_back(static_cast<char>(std::stoi(t.text.substr(i, 2), nullptr, 16)));
    return o;
  }
  if ((n == "uuid" || n == "timeuuid") && t.kind == Tok::uuid) {
    std::string o;
    for (std::size_t i = 0; i < t.text.size(); ++i) {
      if (t.text[i] == '-') continue;
      o.push_back(static_cast<char>(std::stoi(t.text.substr(i, 2), nullptr, 16)));
      ++i;
    }
    return o;
  }
  why = "Invalid constant (" + t.text + ") for column of type " + type.text();
  return std::nullopt;
}

// Cassandra's Murmur3 partitioner token (x64 128-bit, first half), with
// its sign-extended tail bytes.
std::int64_t murmur3_token(std::string_view key) {
  auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  auto fmix = [](std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
  };
  const std::size_t len = key.size();
  const std::size_t nblocks = len / 16;
  std::uint64_t h1 = 0, h2 = 0;
  const std::uint64_t c1 = 0x87c37b91114253d5ull, c2 = 0x4cf5ad432745937full;
  auto block = [&](std::size_t off) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(key[off + static_cast<std::size_t>(i)]);
    return v;
  };
  for (std::size_t i = 0; i < nblocks; ++i) {
    std::uint64_t k1 = block(i * 16), k2 = block(i * 16 + 8);
    k1 *= c1;
    k1 = rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  const std::size_t tail = nblocks * 16;
  auto sb = [&](std::size_t i) {
    return static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<signed char>(key[tail + i])));
  };
  std::uint64_t k1 = 0, k2 = 0;
  switch (len & 15) {
    case 15:
      k2 ^= sb(14) << 48;
      [[fallthrough]];
    case 14:
      k2 ^= sb(13) << 40;
      [[fallthrough]];
    case 13:
      k2 ^= sb(12) << 32;
      [[fallthrough]];
    case 12:
      k2 ^= sb(11) << 24;
      [[fallthrough]];
    case 11:
      k2 ^= sb(10) << 16;
      [[fallthrough]];
    case 10:
      k2 ^= sb(9) << 8;
      [[fallthrough]];
    case 9:
      k2 ^= sb(8);
      k2 *= c2;
      k2 = rotl(k2, 33);
      k2 *= c1;
      h2 ^= k2;
      [[fallthrough]];
    case 8:
      k1 ^= sb(7) << 56;
      [[fallthrough]];
    case 7:
      k1 ^= sb(6) << 48;
      [[fallthrough]];
    case 6:
      k1 ^= sb(5) << 40;
      [[fallthrough]];
    case 5:
      k1 ^= sb(4) << 32;
      [[fallthrough]];
    case 4:
      k1 ^= sb(3) << 24;
      [[fallthrough]];
    case 3:
      k1 ^= sb(2) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= sb(1) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= sb(0);
      k1 *= c1;
      k1 = rotl(k1, 31);
      k1 *= c2;
      h1 ^= k1;
      break;
    default:
      break;
  }
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = fmix(h1);
  h2 = fmix(h2);
  h1 += h2;
  auto t = static_cast<std::int64_t>(h1);
  return t == INT64_MIN ? INT64_MAX : t;
}

}  // namespace

// ---- The model ----

struct FakeCql::Model {
  struct Cell {
    std::optional<std::string> value;
    std::int64_t ts = 0;
    /// Microseconds on the server clock; none: lives for ever.
    std::optional<std::int64_t> expires;
  };
  struct Row {
    std::map<std::string, Cell> cells;
    std::string partition;  // its partition prefix, where its static cells live
  };
  struct Table {
    std::vector<ColDef> cols;
    std::vector<std::string> pk, ck;
    std::set<std::string> desc;
    std::string comment;
    std::map<std::string, Row> rows;     // by token, then partition and clustering bytes
    std::map<std::string, Row> statics;  // by partition prefix
    const ColDef* col(std::string_view n) const {
      for (const auto& c : cols) {
        if (c.name == n) return &c;
      }
      return nullptr;
    }
  };
  struct Keyspace {
    std::string replication = "{'class': 'SimpleStrategy', 'replication_factor': '1'}";
    std::map<std::string, Table> tables;
    /// User-defined types as definitions: fields in declared order.
    std::map<std::string, std::vector<ColDef>> types;
    /// Materialized views as definitions: name to base table.
    std::map<std::string, std::string> views;
    /// Type rows CQL cannot make: field names and types as given.
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> type_rows;
    /// Each view's key and clustering order; its columns are its base's.
    std::map<std::string, Table> view_keys;
    /// Functions as definitions: name to (argument names, argument types, return type, language,
    /// body).
    struct Function {
      std::vector<std::string> arg_names, arg_types;
      std::string returns, language, body;
    };
    std::map<std::string, Function> functions;
    /// Secondary indexes as definitions: name to (table, column).
    std::map<std::string, std::pair<std::string, std::string>> indexes;
  };
  struct Prepared {
    std::string text;
    /// The connection's keyspace when it was prepared: unqualified names
    /// stay bound to it, as a real server binds them.
    std::string keyspace;
  };

  std::mutex mu;
  // Guarded by mu.
  std::map<std::string, Keyspace> keyspaces;
  std::map<std::string, Prepared> prepared;
  std::function<std::int64_t()> clock;
  std::string flavour;
  std::optional<std::int64_t> range_partitions;

  /// What a traced statement left in system_traces.
  struct TraceEvent {
    std::string activity;
    std::optional<std::int32_t> elapsed;  // microseconds
    std::string thread;                   // empty: none
  };
  struct Trace {
    std::string id;  // 16 bytes
    std::string command, request;
    std::int64_t started = 0;   // milliseconds since the epoch
    std::int32_t duration = 0;  // microseconds
    int reads = 0;              // of its session row
    std::vector<TraceEvent> events;
  };
  std::vector<Trace> traces;
  int trace_reads_before_duration = 0;
  /// The open client connections, by socket.
  struct Client {
    std::uint16_t port = 0;
    std::string user, keyspace, driver;
    std::int64_t requests = 0;
    /// Statements taken and never answered (a no_reply fault): still
    /// running, as system_views.queries shows them, until the connection
    /// closes. Each with the server time it began, in microseconds.
    std::vector<std::pair<std::string, std::int64_t>> running;
  };
  std::map<int, Client> clients;
  bool client_views = true;

  std::int64_t now() {
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

namespace {

using Model = FakeCql::Model;

struct Bound {
  const std::vector<std::optional<std::string>>* values = nullptr;
};

struct Exec {
  Model& m;
  std::string& keyspace;  // the connection's
  const std::vector<std::optional<std::string>>& values;
  std::optional<std::int64_t> default_ts;
  std::int32_t page_size = -1;
  std::optional<std::string> paging_state;
  // What the statement did, for its trace and for a conditional batch.
  std::size_t rows_read = 0;
  std::size_t partitions_read = 0;
  bool not_applied = false;
  bool conditional = false;
  // The table and partition the write went to: a conditional batch may
  // touch one partition only.
  std::string table{}, partition{};
  // Hostile: pages of user tables name one paging state forever.
  bool repeat_paging = false;
};

constexpr std::string_view kRepeatedPagingState = "zv-repeated-paging-state";

void rows_header(std::string& o, const std::string& ks, const std::string& table,
                 const std::vector<std::pair<std::string, FType>>& cols,
                 const std::optional<std::string>& paging) {
  w32(o, 2);
  w32(o, 0x0001 | (paging ? 0x0002 : 0));
  w32(o, static_cast<std::uint32_t>(cols.size()));
  if (paging) wbytes(o, paging);
  wstr(o, ks);
  wstr(o, table);
  for (const auto& [n, t] : cols) {
    wstr(o, n);
    write_option(o, t);
  }
}

FType native(std::string n) { return FType{std::move(n), {}, 0}; }

// The system tables, derived from the model each time they are read.
std::optional<Model::Table> system_table(Model& m, const std::string& ks, const std::string& name) {
  Model::Table t;
  auto text = [](std::string_view s) { return std::optional<std::string>(std::string(s)); };
  auto add_row = [&](std::vector<std::optional<std::string>> vals) {
    Model::Row r;
    for (std::size_t i = 0; i < t.cols.size(); ++i)
      r.cells[t.cols[i].name] = {vals[i], 0, std::nullopt};
    t.rows[std::to_string(t.rows.size() + 1000000)] = std::move(r);
  };
  auto cols = [&](std::vector<std::pair<std::string, std::string>> c) {
    for (auto& [n, ty] : c) t.cols.push_back(ColDef{n, native(ty), false});
    t.pk = {t.cols[0].name};
  };
  if (ks == kDescribeKeyspace && m.flavour != "scylla") {
    cols({{"keyspace_name", "text"},
          {"type", "text"},
          {"name", "text"},
          {"create_statement", "text"}});
    t.ck = {"type", "name"};
    const auto a = name.find('\n'), b = name.find('\n', a + 1);
    const std::string word = name.substr(0, a), k = name.substr(a + 1, b - a - 1),
                      object = name.substr(b + 1);
    auto q = [](const std::string& n) {
      static const std::set<std::string> kReserved = {"select", "from",    "where",  "table",
                                                      "key",    "primary", "order",  "by",
                                                      "and",    "with",    "insert", "update"};
      bool plain = !n.empty() && n[0] >= 'a' && n[0] <= 'z' && !kReserved.contains(n);
      for (char c : n)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
      if (plain) return n;
      std::string o = "\"";
      for (char c : n) {
        o += c;
        if (c == '"') o += '"';
      }
      return o + "\"";
    };
    auto table_text = [&](const std::string& tn, const Model::Table& keys, const Model::Table& tb,
                          bool view) {
      std::string o =
          (view ? "CREATE MATERIALIZED VIEW " : "CREATE TABLE ") + q(k) + "." + q(tn) + " (\n";
      for (const auto& c : tb.cols)
        o += "    " + q(c.name) + " " + c.type.text() + (c.is_static && !view ? " static" : "") +
             ",\n";
      std::string pk;
      for (const auto& n : keys.pk) pk += (pk.empty() ? "" : ", ") + q(n);
      if (keys.pk.size() > 1) pk = "(" + pk + ")";
      for (const auto& n : keys.ck) pk += ", " + q(n);
      o += "    PRIMARY KEY (" + pk + ")\n)";
      std::string order;
      for (const auto& n : keys.ck)
        order += (order.empty() ? "" : ", ") + q(n) + (keys.desc.contains(n) ? " DESC" : " ASC");
      o += order.empty() ? " WITH" : " WITH CLUSTERING ORDER BY (" + order + ")\n    AND";
      o += " comment = '" + tb.comment + "'\n    AND gc_grace_seconds = 864000;";
      return o;
    };
    auto it = m.keyspaces.find(k);
    if (it == m.keyspaces.end()) return std::nullopt;
    const auto& v = it->second;
    auto add_table = [&](const std::string& tn) {
      if (auto tb = v.tables.find(tn); tb != v.tables.end()) {
        add_row({text(k), text("table"), text(tn),
                 text(table_text(tn, tb->second, tb->second, false))});
        return true;
      }
      return false;
    };
    if (word == "keyspace") {
      add_row({text(k), text("keyspace"), text(k),
               text("CREATE KEYSPACE " + q(k) + " WITH replication = " + v.replication +
                    "  AND durable_writes = true;")});
      for (const auto& [tn, tb] : v.tables) add_table(tn);
    } else if (word == "table") {
      if (!add_table(object)) return std::nullopt;
    } else if (word == "view") {
      auto keys = v.view_keys.find(object);
      if (keys == v.view_keys.end()) return std::nullopt;
      auto base = v.tables.find(v.views.at(object));
      if (base == v.tables.end()) return std::nullopt;
      add_row({text(k), text("materialized_view"), text(object),
               text(table_text(object, keys->second, base->second, true))});
    } else if (word == "type") {
      auto ty = v.types.find(object);
      if (ty == v.types.end()) return std::nullopt;
      std::string o = "CREATE TYPE " + q(k) + "." + q(object) + " (\n";
      for (std::size_t i = 0; i < ty->second.size(); ++i)
        o += "    " + q(ty->second[i].name) + " " + ty->second[i].type.text() +
             (i + 1 < ty->second.size() ? ",\n" : "\n");
      add_row({text(k), text("type"), text(object), text(o + ");")});
    }
    return t;
  }
  if (ks == "system" && name == "size_estimates") {
    cols({{"keyspace_name", "text"},
          {"table_name", "text"},
          {"range_start", "text"},
          {"range_end", "text"},
          {"mean_partition_size", "bigint"},
          {"partitions_count", "bigint"}});
    auto big = [](std::int64_t v) {
      std::string o;
      w64(o, static_cast<std::uint64_t>(v));
      return o;
    };
    // 256 token ranges, each counting the partitions whose token falls in
    // it, as a node of 256 virtual nodes reports them.
    for (const auto& [k, v] : m.keyspaces) {
      for (const auto& [tn, tb] : v.tables) {
        std::array<std::set<std::string>, 256> partitions;
        for (const auto& [key, row] : tb.rows) {
          if (key.size() < 12) continue;
          const std::size_t len = (static_cast<unsigned char>(key[8]) << 24) |
                                  (static_cast<unsigned char>(key[9]) << 16) |
                                  (static_cast<unsigned char>(key[10]) << 8) |
                                  static_cast<unsigned char>(key[11]);
          partitions[static_cast<unsigned char>(key[0])].insert(key.substr(0, 12 + len));
        }
        for (int r = 0; r < 256; ++r) {
          const auto start = static_cast<std::int64_t>((static_cast<std::uint64_t>(r) << 56) ^
                                                       0x8000000000000000ull);
          const std::int64_t count = m.range_partitions
                                         ? *m.range_partitions
                                         : static_cast<std::int64_t>(partitions[r].size());
          add_row({text(k), text(tn), text(std::to_string(start)),
                   text(std::to_string(start + 0xFFFFFFFFFFFFFFll)), big(count ? 64 : 0),
                   big(count)});
        }
      }
    }
    t.ck = {"table_name", "range_start"};
    return t;
  }
  if (ks == "system" && name == "local") {
    cols({{"key", "text"},
          {"cluster_name", "text"},
          {"cql_version", "text"},
          {"data_center", "text"},
          {"partitioner", "text"},
          {"rack", "text"},
          {"release_version", "text"},
          {"native_protocol_version", "text"}});
    add_row({text("local"), text("Zorvantis Test Cluster"), text("3.4.6"), text("datacenter1"),
             text("org.apache.cassandra.dht.Murmur3Partitioner"), text("rack1"),
             text(m.flavour == "scylla" ? "3.0.8" : "4.1.3"), text("4")});
    return t;
  }
  const std::string loopback("\x7f\x00\x00\x01", 4);
  auto int4 = [](std::int64_t v) {
    std::string o;
    w32(o, static_cast<std::uint32_t>(v));
    return std::optional<std::string>(o);
  };
  auto int8 = [](std::int64_t v) {
    std::string o;
    w64(o, static_cast<std::uint64_t>(v));
    return std::optional<std::string>(o);
  };
  if (ks == "system_traces" && name == "sessions") {
    cols({{"session_id", "uuid"},
          {"client", "inet"},
          {"command", "text"},
          {"coordinator", "inet"},
          {"duration", "int"},
          {"parameters", "text"},
          {"request", "text"},
          {"started_at", "timestamp"}});
    for (auto& tr : m.traces) {
      ++tr.reads;
      const bool done =
          m.trace_reads_before_duration >= 0 && tr.reads > m.trace_reads_before_duration;
      add_row({tr.id, loopback, text(tr.command), loopback, done ? int4(tr.duration) : std::nullopt,
               std::nullopt, text(tr.request), int8(tr.started)});
    }
    return t;
  }
  if (ks == "system_traces" && name == "events") {
    cols({{"session_id", "uuid"},
          {"event_id", "timeuuid"},
          {"activity", "text"},
          {"source", "inet"},
          {"source_elapsed", "int"},
          {"thread", "text"}});
    t.ck = {"event_id"};
    std::uint32_t n = 0;
    for (const auto& tr : m.traces) {
      for (const auto& ev : tr.events) {
        std::string id = tr.id;
        id[0] = static_cast<char>(n >> 24);
        id[1] = static_cast<char>(n >> 16);
        id[2] = static_cast<char>(n >> 8);
        id[3] = static_cast<char>(n);
        id[6] = static_cast<char>(0x10 | (id[6] & 0x0F));  // a time-based UUID
        ++n;
        add_row({tr.id, id, text(ev.activity), loopback,
                 ev.elapsed ? int4(*ev.elapsed) : std::nullopt,
                 ev.thread.empty() ? std::nullopt : text(ev.thread)});
      }
    }
    return t;
  }
  const bool scylla = m.flavour == "scylla";
  if ((!scylla && m.client_views && ks == "system_views" && name == "clients") ||
      (scylla && ks == "system" && name == "clients")) {
    if (scylla) {
      cols({{"address", "inet"},
            {"port", "int"},
            {"client_type", "text"},
            {"connection_stage", "text"},
            {"driver_name", "text"},
            {"shard_id", "int"},
            {"username", "text"}});
    } else {
      cols({{"address", "inet"},
            {"port", "int"},
            {"connection_stage", "text"},
            {"driver_name", "text"},
            {"keyspace_name", "text"},
            {"request_count", "bigint"},
            {"username", "text"}});
    }
    t.ck = {"port"};
    for (const auto& [fd, c] : m.clients) {
      auto opt = [&](const std::string& v) {
        return v.empty() ? std::nullopt : std::optional<std::string>(v);
      };
      if (scylla) {
        add_row({loopback, int4(c.port), text("cql"), text("READY"), opt(c.driver), int4(0),
                 opt(c.user)});
      } else {
        add_row({loopback, int4(c.port), text("ready"), opt(c.driver), opt(c.keyspace),
                 int8(c.requests), opt(c.user)});
      }
    }
    return t;
  }
  if (!scylla && ks == "system_views" && name == "queries") {
    // Cassandra 4.1's view of the requests the node is working on.
    cols({{"thread_id", "text"},
          {"queued_micros", "bigint"},
          {"running_micros", "bigint"},
          {"task", "text"}});
    const std::int64_t now = m.now();
    int thread = 0;
    for (const auto& [fd, c] : m.clients) {
      for (const auto& [task, began] : c.running)
        add_row({text("Native-Transport-Requests-" + std::to_string(++thread)), int8(0),
                 int8(std::max<std::int64_t>(0, now - began)), text(task)});
    }
    return t;
  }
  if (!scylla && ks == "system_views" && name == "settings") {
    cols({{"name", "text"}, {"value", "text"}});
    for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
             {"authenticator", "PasswordAuthenticator"},
             {"cluster_name", "Zorvantis Test Cluster"},
             {"concurrent_reads", "32"},
             {"counter_cache_size", "12MiB"},
             {"key_cache_size", "100MiB"},
             {"Row_Cache_Size", "0MiB"},
             {"server_encryption_options_keystore_password", "fake-keystore-pass"},
             {"transparent_data_encryption_options_key_secret", "fake-key-secret"}})
      add_row({text(n), text(v)});
    return t;
  }
  if (scylla && ks == "system" && name == "config") {
    cols({{"name", "text"}, {"source", "text"}, {"type", "text"}, {"value", "text"}});
    for (const auto& [n, src, v] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"cluster_name", "config", "Zorvantis Test Cluster"},
             {"commitlog_segment_size_in_mb", "default", "32"},
             {"Index_Cache_Fraction", "default", "0.2"},
             {"row_cache_size_in_mb", "default", "0"},
             {"ssl_keystore_password", "config", "fake-keystore-pass"}})
      add_row({text(n), text(src), text("string"), text(v)});
    return t;
  }
  if (ks == "system" && name == "peers") {
    cols(
        {{"peer", "inet"}, {"data_center", "text"}, {"rack", "text"}, {"release_version", "text"}});
    return t;
  }
  if (ks == "system" && name == "versions" && m.flavour == "scylla") {
    cols({{"key", "text"}, {"version", "text"}});
    add_row({text("local"), text("6.2.0-rc1")});
    return t;
  }
  if (ks == "system_schema" && name == "keyspaces") {
    cols({{"keyspace_name", "text"}, {"durable_writes", "boolean"}});
    t.cols.push_back(
        ColDef{"replication", FType{"map", {native("text"), native("text")}, 0}, false});
    auto replication = [](std::initializer_list<std::string_view> parts) {
      std::string rep;
      w32(rep, static_cast<std::uint32_t>(parts.size() / 2));
      for (std::string_view part : parts) {
        w32(rep, static_cast<std::uint32_t>(part.size()));
        rep += part;
      }
      return rep;
    };
    // The server's own keyspaces, which hold no tables of the model.
    for (std::string_view k : {"system", "system_schema"})
      add_row({text(std::string(k)), std::string(1, '\x01'),
               replication({"class", "org.apache.cassandra.locator.LocalStrategy"})});
    for (auto [k, rf] : {std::pair<std::string_view, std::string_view>{"system_auth", "1"},
                         {"system_distributed", "3"},
                         {"system_traces", "2"}})
      add_row({text(std::string(k)), std::string(1, '\x01'),
               replication({"class", "org.apache.cassandra.locator.SimpleStrategy",
                            "replication_factor", rf})});
    for (const auto& [k, v] : m.keyspaces) {
      add_row({text(k), std::string(1, '\x01'),
               replication({"class", "org.apache.cassandra.locator.SimpleStrategy",
                            "replication_factor", "1"})});
    }
    return t;
  }
  // Definitions the model keeps none of yet: the tables exist, empty, so
  // that a driver's schema reads find what a real server has.
  static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> kEmpty = {
      {"aggregates", {{"keyspace_name", "text"}, {"aggregate_name", "text"}}},
      {"triggers", {{"keyspace_name", "text"}, {"table_name", "text"}, {"trigger_name", "text"}}},
      {"dropped_columns",
       {{"keyspace_name", "text"}, {"table_name", "text"}, {"column_name", "text"}}},
  };
  auto text_list = [](const std::vector<std::string>& items) {
    std::string o;
    w32(o, static_cast<std::uint32_t>(items.size()));
    for (const auto& i : items) {
      w32(o, static_cast<std::uint32_t>(i.size()));
      o += i;
    }
    return o;
  };
  if (ks == "system_schema" && name == "types") {
    cols({{"keyspace_name", "text"}, {"type_name", "text"}});
    t.cols.push_back(ColDef{"field_names", FType{"list", {native("text")}, 0}, false});
    t.cols.push_back(ColDef{"field_types", FType{"list", {native("text")}, 0}, false});
    for (const auto& [k, v] : m.keyspaces) {
      for (const auto& [tn, fields] : v.types) {
        std::vector<std::string> names, types;
        for (const auto& f : fields) {
          names.push_back(f.name);
          types.push_back(f.type.text());
        }
        add_row({text(k), text(tn), text_list(names), text_list(types)});
      }
      for (const auto& [tn, lists] : v.type_rows)
        add_row({text(k), text(tn), text_list(lists.first), text_list(lists.second)});
    }
    return t;
  }
  if (ks == "system_schema" && name == "views") {
    cols({{"keyspace_name", "text"}, {"view_name", "text"}, {"base_table_name", "text"}});
    for (const auto& [k, v] : m.keyspaces) {
      for (const auto& [vn, base] : v.views) add_row({text(k), text(vn), text(base)});
    }
    return t;
  }
  if (ks == "system_schema" && name == "functions") {
    cols({{"keyspace_name", "text"}, {"function_name", "text"}});
    t.cols.push_back(ColDef{"argument_names", FType{"list", {native("text")}, 0}, false});
    t.cols.push_back(ColDef{"argument_types", FType{"list", {native("text")}, 0}, false});
    t.cols.push_back(ColDef{"return_type", native("text"), false});
    t.cols.push_back(ColDef{"language", native("text"), false});
    t.cols.push_back(ColDef{"body", native("text"), false});
    for (const auto& [k, v] : m.keyspaces) {
      for (const auto& [fname, fn] : v.functions) {
        add_row({text(k), text(fname), text_list(fn.arg_names), text_list(fn.arg_types),
                 text(fn.returns), text(fn.language), text(fn.body)});
      }
    }
    return t;
  }
  if (ks == "system_schema" && name == "indexes") {
    cols({{"keyspace_name", "text"},
          {"table_name", "text"},
          {"index_name", "text"},
          {"kind", "text"}});
    t.cols.push_back(ColDef{"options", FType{"map", {native("text"), native("text")}, 0}, false});
    for (const auto& [k, v] : m.keyspaces) {
      for (const auto& [in, target] : v.indexes) {
        std::string opts;
        w32(opts, target.second.empty() ? 0 : 1);
        if (!target.second.empty()) {
          w32(opts, 6);
          opts += "target";
          w32(opts, static_cast<std::uint32_t>(target.second.size()));
          opts += target.second;
        }
        add_row({text(k), text(target.first), text(in), text("COMPOSITES"), opts});
      }
    }
    return t;
  }
  if (ks == "system_schema") {
    if (auto it = kEmpty.find(name); it != kEmpty.end()) {
      cols(it->second);
      return t;
    }
  }
  if (ks == "system_schema" && name == "tables") {
    cols({{"keyspace_name", "text"},
          {"table_name", "text"},
          {"comment", "text"},
          {"default_time_to_live", "int"},
          {"gc_grace_seconds", "int"},
          {"bloom_filter_fp_chance", "double"},
          {"crc_check_chance", "double"},
          {"speculative_retry", "text"}});
    const FType text_map{"map", {native("text"), native("text")}, 0};
    for (std::string_view n : {"caching", "compaction", "compression"})
      t.cols.push_back(ColDef{std::string(n), text_map, false});
    t.cols.push_back(
        ColDef{"extensions", FType{"map", {native("text"), native("blob")}, 0}, false});
    t.cols.push_back(ColDef{"flags", FType{"set", {native("text")}, 0}, false});
    auto be = [](auto v) {
      std::string o;
      if constexpr (sizeof(v) == 8) {
        w64(o, std::bit_cast<std::uint64_t>(v));
      } else {
        w32(o, static_cast<std::uint32_t>(v));
      }
      return o;
    };
    std::string empty_map;
    w32(empty_map, 0);
    std::string compound;
    w32(compound, 1);
    w32(compound, 8);
    compound += "compound";
    for (const auto& [k, v] : m.keyspaces) {
      for (const auto& [tn, tb] : v.tables) {
        add_row({text(k), text(tn), text(tb.comment), be(0), be(864000), be(0.01), be(1.0),
                 text("99PERCENTILE"), empty_map, empty_map, empty_map, empty_map, compound});
      }
    }
    t.ck = {"table_name"};
    return t;
  }
  if (ks == "system_schema" && name == "columns") {
    cols({{"keyspace_name", "text"},
          {"table_name", "text"},
          {"column_name", "text"},
          {"clustering_order", "text"},
          {"kind", "text"},
          {"position", "int"},
          {"type", "text"}});
    auto add_columns = [&](const std::string& k, const std::string& tn, const Model::Table& keys,
                           const Model::Table& tb) {
      for (const auto& c : tb.cols) {
        std::string kind = "regular";
        int pos = -1;
        if (auto it = std::find(keys.pk.begin(), keys.pk.end(), c.name); it != keys.pk.end()) {
          kind = "partition_key";
          pos = static_cast<int>(it - keys.pk.begin());
        } else if (auto ct = std::find(keys.ck.begin(), keys.ck.end(), c.name);
                   ct != keys.ck.end()) {
          kind = "clustering";
          pos = static_cast<int>(ct - keys.ck.begin());
        } else if (c.is_static && &keys == &tb) {
          kind = "static";
        }
        std::string p;
        w32(p, static_cast<std::uint32_t>(pos));
        const std::string order =
            kind != "clustering" ? "none" : (keys.desc.contains(c.name) ? "desc" : "asc");
        add_row({text(k), text(tn), text(c.name), text(order), text(kind), p, text(c.type.text())});
      }
    };
    for (const auto& [k, v] : m.keyspaces) {
      for (const auto& [tn, tb] : v.tables) add_columns(k, tn, tb, tb);
      for (const auto& [vn, base] : v.views) {
        auto b = v.tables.find(base);
        auto keys = v.view_keys.find(vn);
        if (b != v.tables.end() && keys != v.view_keys.end())
          add_columns(k, vn, keys->second, b->second);
      }
    }
    return t;
  }
  return std::nullopt;
}

// The partition's place in the table: its token (sign bit flipped, so that
// byte order is token order), then its key bytes.
std::string partition_prefix(const Model::Table& t,
                             const std::map<std::string, std::string>& key_values) {
  std::string pk;
  if (t.pk.size() == 1) {
    pk = key_values.at(t.pk[0]);
  } else {
    for (const auto& n : t.pk) {
      const auto& v = key_values.at(n);
      w16(pk, static_cast<unsigned>(v.size()));
      pk += v;
      pk.push_back('\0');
    }
  }
  std::string key;
  w64(key, static_cast<std::uint64_t>(murmur3_token(pk)) ^ 0x8000000000000000ull);
  w32(key, static_cast<std::uint32_t>(pk.size()));
  key += pk;
  return key;
}

// A clustering value in a byte form whose order is the type's own.
std::string clustering_bytes(const FType& type, const std::string& v) {
  const std::string& n = type.name == "frozen" ? type.args[0].name : type.name;
  static const std::set<std::string> kSigned = {"tinyint", "smallint",  "int", "bigint",
                                                "counter", "timestamp", "time"};
  std::string out = v;
  if (kSigned.contains(n) && !out.empty()) {
    out[0] = static_cast<char>(out[0] ^ 0x80);
    return out;
  }
  if ((n == "float" || n == "double") && !out.empty()) {
    if (static_cast<unsigned char>(out[0]) & 0x80) {
      for (char& c : out) c = static_cast<char>(~c);
    } else {
      out[0] = static_cast<char>(out[0] ^ 0x80);
    }
    return out;
  }
  // Variable length: zero bytes escaped, then a terminator below any byte.
  out.clear();
  for (char c : v) {
    out += c;
    if (c == '\0') out += '\xFF';
  }
  out += std::string("\0\0", 2);
  return out;
}

std::string row_key(const Model::Table& t, const std::map<std::string, std::string>& key_values) {
  std::string key = partition_prefix(t, key_values);
  for (const auto& n : t.ck) key += clustering_bytes(t.col(n)->type, key_values.at(n));
  return key;
}

class Runner {
 public:
  explicit Runner(Exec& e) : e_(e) {}

  std::string result_void() {
    std::string o;
    w32(o, 1);
    return o;
  }

  // The RESULT body, or a failure.
  std::optional<std::string> run(const Stmt& s, Failure& f) {
    f_ = &f;
    switch (s.kind) {
      case Stmt::use: {
        if (!e_.m.keyspaces.contains(s.ks))
          return fail(0x2200, "Keyspace '" + s.ks + "' does not exist");
        e_.keyspace = s.ks;
        std::string o;
        w32(o, 3);
        wstr(o, s.ks);
        return o;
      }
      case Stmt::create_ks: {
        if (e_.m.keyspaces.contains(s.ks)) {
          if (s.if_not_exists) return result_void();
          return exists(s.ks, "", "Keyspace " + s.ks + " already exists");
        }
        e_.m.keyspaces[s.ks];
        return schema_change("CREATED", "KEYSPACE", s.ks, "");
      }
      case Stmt::drop_ks:
        if (!e_.m.keyspaces.erase(s.ks) && !s.if_exists) {
          return fail(0x2200, "Keyspace '" + s.ks + "' doesn't exist");
        }
        return schema_change("DROPPED", "KEYSPACE", s.ks, "");
      case Stmt::create_table: {
        auto* ks = keyspace(s);
        if (!ks) return std::nullopt;
        if (ks->tables.contains(s.table)) {
          if (s.if_not_exists) return result_void();
          return exists(ks_name(s), s.table,
                        "Table " + ks_name(s) + "." + s.table + " already exists");
        }
        Model::Table t;
        t.cols = s.defs;
        for (auto& c : t.cols) {
          if (!resolve(c.type, *ks, ks_name(s))) return std::nullopt;
        }
        t.pk = s.pk;
        t.ck = s.ck;
        t.desc = s.desc;
        t.comment = s.comment;
        for (const auto& k : s.pk) {
          if (!t.col(k))
            return fail(0x2200, "Unknown definition " + k + " referenced in PRIMARY KEY");
        }
        for (const auto& k : s.ck) {
          if (!t.col(k))
            return fail(0x2200, "Unknown definition " + k + " referenced in PRIMARY KEY");
        }
        ks->tables[s.table] = std::move(t);
        return schema_change("CREATED", "TABLE", ks_name(s), s.table);
      }
      case Stmt::drop_table: {
        auto* ks = keyspace(s);
        if (!ks) return std::nullopt;
        if (!ks->tables.erase(s.table) && !s.if_exists)
          return fail(0x2200, "Table '" + ks_name(s) + "." + s.table + "' doesn't exist");
        return schema_change("DROPPED", "TABLE", ks_name(s), s.table);
      }
      case Stmt::truncate: {
        auto* t = table(s);
        if (!t) return std::nullopt;
        t->rows.clear();
        return result_void();
      }
      case Stmt::insert:
        return insert(s);
      case Stmt::update:
        return update(s);
      case Stmt::del:
        return del(s);
      case Stmt::select:
        return select(s);
      case Stmt::alter_ks:
        if (!e_.m.keyspaces.contains(s.ks))
          return fail(0x2200, "Keyspace '" + s.ks + "' does not exist");
        return schema_change("UPDATED", "KEYSPACE", s.ks, "");
      case Stmt::alter_table: {
        auto* t = table(s);
        if (!t) return std::nullopt;
        auto* ks = keyspace(s);
        for (auto d : s.defs) {
          if (t->col(d.name)) {
            return fail(0x2200, "Invalid column name " + d.name +
                                    " because it conflicts with an existing column");
          }
          if (!resolve(d.type, *ks, ks_name(s))) return std::nullopt;
          t->cols.push_back(std::move(d));
        }
        for (const auto& n : s.cols) {
          if (!t->col(n)) return fail(0x2200, "Column " + n + " was not found in table " + s.table);
          if (std::find(t->pk.begin(), t->pk.end(), n) != t->pk.end() ||
              std::find(t->ck.begin(), t->ck.end(), n) != t->ck.end()) {
            return fail(0x2200, "Cannot drop PRIMARY KEY column " + n);
          }
          for (const auto& [index, target] : ks->indexes) {
            if (target.first == s.table && target.second == n) {
              return fail(0x2200, "Cannot drop column " + n +
                                      " because it has dependent secondary indexes (" + index +
                                      ")");
            }
          }
          std::erase_if(t->cols, [&](const ColDef& c) { return c.name == n; });
          for (auto& [k, row] : t->rows) row.cells.erase(n);
          for (auto& [k, row] : t->statics) row.cells.erase(n);
        }
        return schema_change("UPDATED", "TABLE", ks_name(s), s.table);
      }
      case Stmt::create_view: {
        auto* ks = keyspace(s);
        if (!ks) return std::nullopt;
        if (!ks->tables.contains(s.base_table))
          return fail(0x2200, "unconfigured table " + s.base_table);
        if (ks->views.contains(s.table) || ks->tables.contains(s.table)) {
          if (s.if_not_exists) return result_void();
          return exists(ks_name(s), s.table,
                        "Cannot add already existing table \"" + s.table + "\" to keyspace \"" +
                            ks_name(s) + "\"");
        }
        ks->views[s.table] = s.base_table;
        Model::Table keys;
        keys.pk = s.pk;
        keys.ck = s.ck;
        keys.desc = s.desc;
        ks->view_keys[s.table] = std::move(keys);
        return schema_change("CREATED", "TABLE", ks_name(s), s.table);
      }
      case Stmt::drop_view: {
        auto* ks = keyspace(s);
        if (!ks) return std::nullopt;
        ks->view_keys.erase(s.table);
        if (!ks->views.erase(s.table) && !s.if_exists) {
          return fail(0x2200, "Materialized view '" + s.table + "' doesn't exist");
        }
        return schema_change("DROPPED", "TABLE", ks_name(s), s.table);
      }
      case Stmt::create_function: {
        auto* ks = keyspace(s);
        if (!ks) return std::nullopt;
        const bool replace = s.if_exists;
        if (ks->functions.contains(s.table) && !replace) {
          if (s.if_not_exists) return result_void();
          return exists(ks_name(s), s.table,
                        "Function " + ks_name(s) + "." + s.table + " already exists");
        }
        Model::Keyspace::Function fn{{}, {}, s.returns, s.language, s.body};
        for (const auto& d : s.defs) {
          fn.arg_names.push_back(d.name);
          fn.arg_types.push_back(d.type.text());
        }
        ks->functions[s.table] = std::move(fn);
        std::string o;
        w32(o, 5);
        wstr(o, "CREATED");
        wstr(o, "FUNCTION");
        wstr(o, ks_name(s));
        wstr(o, s.table);
        w16(o, static_cast<unsigned>(s.defs.size()));
        for (const auto& d : s.defs) wstr(o, d.type.text());
        return o;
      }
      case Stmt::drop_function: {
        auto* ks = keyspace(s);
        if (!ks) return std::nullopt;
        auto it = ks->functions.find(s.table);
        if (it == ks->functions.end()) {
          if (s.if_exists) return result_void();
          return fail(0x2200, "Cannot drop non existing function '" + s.table + "'");
        }
        std::string o;
        w32(o, 5);
        wstr(o, "DROPPED");
        wstr(o, "FUNCTION");
        wstr(o, ks_name(s));
        wstr(o, s.table);
        w16(o, static_cast<unsigned>(it->second.arg_types.size()));
        for (const auto& a : it->second.arg_types) wstr(o, a);
        ks->functions.erase(it);
        return o;
      }
      case Stmt::create_type: {
        auto* ks = keyspace(s);
        if (!ks) return std::nullopt;
        if (ks->types.contains(s.table)) {
          if (s.if_not_exists) return result_void();
          return exists(ks_name(s), s.table,
                        "A user type with name '" + s.table + "' already exists");
        }
        ks->types[s.table] = s.defs;
        return schema_change("CREATED", "TYPE", ks_name(s), s.table);
      }
      case Stmt::drop_type: {
        auto* ks = keyspace(s);
        if (!ks) return std::nullopt;
        if (!ks->types.erase(s.table) && !s.if_exists) {
          return fail(0x2200, "Cannot drop non existing type '" + s.table + "' in keyspace '" +
                                  ks_name(s) + "'.");
        }
        return schema_change("DROPPED", "TYPE", ks_name(s), s.table);
      }
      case Stmt::create_index: {
        auto* t = table(s);
        if (!t) return std::nullopt;
        if (!t->col(s.index_column)) return fail(0x2200, "Undefined column name " + s.index_column);
        auto* ks = keyspace(s);
        if (ks->indexes.contains(s.index_name)) {
          if (s.if_not_exists) return result_void();
          return exists(ks_name(s), s.table, "Index '" + s.index_name + "' already exists");
        }
        ks->indexes[s.index_name] = {s.table, s.index_column};
        return schema_change("UPDATED", "TABLE", ks_name(s), s.table);
      }
      case Stmt::drop_index: {
        auto* ks = keyspace(s);
        if (!ks) return std::nullopt;
        auto it = ks->indexes.find(s.index_name);
        if (it == ks->indexes.end()) {
          if (s.if_exists) return result_void();
          return fail(0x2200, "Index '" + s.index_name +
                                  "' could not be found in any of the tables of keyspace '" +
                                  ks_name(s) + "'");
        }
        const std::string table_name = it->second.first;
        ks->indexes.erase(it);
        return schema_change("UPDATED", "TABLE", ks_name(s), table_name);
      }
    }
    return fail(0x2000, "unknown statement");
  }

  // The type of each bind marker, for PREPARE.
  std::optional<std::vector<std::pair<std::string, FType>>> markers(const Stmt& s, Failure& f) {
    f_ = &f;
    std::vector<std::pair<std::string, FType>> out(static_cast<std::size_t>(s.markers));
    if (s.markers == 0) return out;
    Model::Table* t = nullptr;
    std::optional<Model::Table> sys;
    if (s.kind == Stmt::select) {
      sys = system_table(e_.m, ks_name(s), s.table);
      t = sys ? &*sys : table(s);
    } else {
      t = table(s);
    }
    if (!t) return std::nullopt;
    auto set = [&](const Term& term, std::string name, FType type) {
      if (term.marker >= 0)
        out[static_cast<std::size_t>(term.marker)] = {std::move(name), std::move(type)};
    };
    auto col_type = [&](const std::string& n) -> std::optional<FType> {
      const ColDef* c = t->col(n);
      if (!c) return std::nullopt;
      return c->type;
    };
    for (std::size_t i = 0; i < s.cols.size() && s.kind == Stmt::insert; ++i) {
      auto ty = col_type(s.cols[i]);
      if (!ty) return fail_v(0x2200, "Undefined column name " + s.cols[i]);
      set(s.values[i], s.cols[i], *ty);
    }
    for (const auto& [n, term] : s.sets) {
      auto ty = col_type(n);
      if (!ty) return fail_v(0x2200, "Undefined column name " + n);
      set(term, n, *ty);
    }
    for (const auto* list : {&s.where, &s.conditions}) {
      for (const auto& c : *list) {
        if (c.col.starts_with("token(")) {
          for (const auto& term : c.terms) set(term, "partition key token", native("bigint"));
          continue;
        }
        auto ty = col_type(c.col);
        if (!ty) return fail_v(0x2200, "Undefined column name " + c.col);
        for (const auto& term : c.terms) set(term, c.col, *ty);
      }
    }
    if (s.limit) set(*s.limit, "[limit]", native("int"));
    if (s.timestamp) set(*s.timestamp, "[timestamp]", native("bigint"));
    if (s.ttl) set(*s.ttl, "[ttl]", native("int"));
    return out;
  }

  std::vector<std::pair<std::string, FType>> result_columns(const Stmt& s) {
    std::vector<std::pair<std::string, FType>> out;
    if (s.kind != Stmt::select) return out;
    std::optional<Model::Table> sys = system_table(e_.m, ks_name(s), s.table);
    Failure ignore;
    f_ = &ignore;
    Model::Table* t = sys ? &*sys : find_table(s);
    if (!t) return out;
    if (s.count) return {{"count", native("bigint")}};
    if (s.star) {
      for (const auto& c : ordered(*t)) out.emplace_back(c->name, c->type);
    } else {
      for (const auto& n : s.cols) {
        if (const ColDef* c = t->col(n)) out.emplace_back(n, c->type);
      }
    }
    return out;
  }

  std::string ks_name(const Stmt& s) const { return s.ks.empty() ? e_.keyspace : s.ks; }

 private:
  std::nullopt_t fail(std::int32_t code, std::string m) {
    *f_ = {code, std::move(m), {}};
    return std::nullopt;
  }
  std::nullopt_t fail_v(std::int32_t code, std::string m) { return fail(code, std::move(m)); }
  // Names of user types become their definitions (fields resolved too).
  bool resolve(FType& t, const Model::Keyspace& ks, const std::string& ks_name, int depth = 0) {
    static const std::set<std::string> kComposite = {"list",   "set",    "map",     "tuple",
                                                     "frozen", "vector", "duration"};
    if (depth > 16) {
      fail(0x2200, "A user type nests too deeply");
      return false;
    }
    if (native_ids().contains(t.name) || kComposite.contains(t.name)) {
      for (auto& a : t.args) {
        if (!resolve(a, ks, ks_name, depth + 1)) return false;
      }
      return true;
    }
    auto it = ks.types.find(t.name);
    if (it == ks.types.end()) {
      fail(0x2200, "Unknown type " + ks_name + "." + t.name);
      return false;
    }
    FType u;
    u.name = "udt";
    u.udt_keyspace = ks_name;
    u.udt_name = t.name;
    for (const auto& f : it->second) {
      u.fields.push_back(f.name);
      u.args.push_back(f.type);
      if (!resolve(u.args.back(), ks, ks_name, depth + 1)) return false;
    }
    t = std::move(u);
    return true;
  }

  // AlreadyExists names the keyspace and the table (empty for a keyspace).
  std::nullopt_t exists(const std::string& ks, const std::string& table, std::string m) {
    fail(0x2400, std::move(m));
    f_->extra.clear();
    wstr(f_->extra, ks);
    wstr(f_->extra, table);
    return std::nullopt;
  }

  std::string schema_change(std::string change, std::string target, std::string ks,
                            std::string name) {
    std::string o;
    w32(o, 5);
    wstr(o, change);
    wstr(o, target);
    wstr(o, ks);
    if (target != "KEYSPACE") wstr(o, name);
    return o;
  }

  Model::Keyspace* keyspace(const Stmt& s) {
    const std::string k = ks_name(s);
    if (k.empty())
      return fail(0x2200,
                  "No keyspace has been specified. USE a keyspace, or explicitly specify "
                  "keyspace.tablename"),
             nullptr;
    auto it = e_.m.keyspaces.find(k);
    if (it == e_.m.keyspaces.end())
      return fail(0x2200, "Keyspace " + k + " does not exist"), nullptr;
    return &it->second;
  }
  Model::Table* find_table(const Stmt& s) {
    auto* ks = keyspace(s);
    if (!ks) return nullptr;
    auto it = ks->tables.find(s.table);
    if (it == ks->tables.end()) return fail(0x2200, "unconfigured table " + s.table), nullptr;
    return &it->second;
  }
  Model::Table* table(const Stmt& s) { return find_table(s); }

  // Partition key, clustering, static, then regular columns by name.
  static std::vector<const ColDef*> ordered(const Model::Table& t) {
    std::vector<const ColDef*> out;
    for (const auto& n : t.pk) out.push_back(t.col(n));
    for (const auto& n : t.ck) out.push_back(t.col(n));
    std::vector<const ColDef*> rest;
    for (const auto& c : t.cols) {
      if (std::find(t.pk.begin(), t.pk.end(), c.name) == t.pk.end() &&
          std::find(t.ck.begin(), t.ck.end(), c.name) == t.ck.end()) {
        rest.push_back(&c);
      }
    }
    std::stable_sort(rest.begin(), rest.end(), [](const ColDef* a, const ColDef* b) {
      if (a->is_static != b->is_static) return a->is_static;
      return a->name < b->name;
    });
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }

  std::optional<std::optional<std::string>> value(const Term& t, const FType& type) {
    if (t.marker >= 0) {
      if (static_cast<std::size_t>(t.marker) >= e_.values.size()) {
        return fail(0x2200, "There were " + std::to_string(e_.values.size()) +
                                " markers(?) in CQL but " + std::to_string(e_.values.size()) +
                                " bound variables");
      }
      return e_.values[static_cast<std::size_t>(t.marker)];
    }
    if (t.is_null()) return std::optional<std::string>();
    std::string why;
    auto v = encode_literal(t.tok, type, why);
    if (!v) return fail(0x2200, why);
    return std::optional<std::string>(std::move(v));
  }

  std::optional<std::int64_t> int_of(const Term& t, int bytes) {
    auto v = value(t, native(bytes == 8 ? "bigint" : "int"));
    if (!v) return std::nullopt;
    if (!*v || (*v)->size() != static_cast<std::size_t>(bytes))
      return fail(0x2200, "Invalid null or size for an integer"), std::nullopt;
    std::int64_t r = (static_cast<signed char>((**v)[0]) < 0) ? -1 : 0;
    for (char c : **v)
      r = static_cast<std::int64_t>((static_cast<std::uint64_t>(r) << 8) |
                                    static_cast<unsigned char>(c));
    return r;
  }

  // The key column values of a statement's WHERE (equality only). A write's
  // WHERE names key columns only: the server refuses any other, so a read
  // value belongs in the statement's IF.
  std::optional<std::map<std::string, std::string>> key_of(const Model::Table& t, const Stmt& s) {
    std::vector<std::string> non_key;
    for (const auto& c : s.where) {
      const ColDef* def = t.col(c.col);
      if (!def) return fail(0x2200, "Undefined column name " + c.col), std::nullopt;
      const bool in_key = std::find(t.pk.begin(), t.pk.end(), c.col) != t.pk.end() ||
                          std::find(t.ck.begin(), t.ck.end(), c.col) != t.ck.end();
      if (!in_key) non_key.push_back(c.col);
    }
    if (!non_key.empty()) {
      std::string names;
      for (const auto& n : non_key) names += (names.empty() ? "" : ", ") + n;
      // The server's text ends in a blank.
      return fail(0x2200, "Non PRIMARY KEY columns found in where clause: " + names + " "),
             std::nullopt;
    }
    std::map<std::string, std::string> key;
    for (const auto& c : s.where) {
      const ColDef* def = t.col(c.col);
      if (c.op != "=")
        return fail(0x2200, "Only EQ relations are supported on the primary key of a write"),
               std::nullopt;
      auto v = value(c.terms[0], def->type);
      if (!v) return std::nullopt;
      if (!*v)
        return fail(0x2200, "Invalid null value in condition for column " + c.col), std::nullopt;
      key[c.col] = **v;
    }
    for (const auto* list : {&t.pk, &t.ck}) {
      for (const auto& n : *list) {
        if (!key.contains(n))
          return fail(0x2200, "Some primary key parts are missing: " + n), std::nullopt;
      }
    }
    if (empty_partition_key(t, key)) return fail(0x2200, "Key may not be empty"), std::nullopt;
    return key;
  }

  // A partition key of one column serialises to that column's bytes: the
  // server stores no partition whose key has none ('' or 0x).
  static bool empty_partition_key(const Model::Table& t,
                                  const std::map<std::string, std::string>& key) {
    if (t.pk.size() != 1) return false;
    const auto it = key.find(t.pk.front());
    return it != key.end() && it->second.empty();
  }

  void note_write(const Stmt& s, const Model::Table& t,
                  const std::map<std::string, std::string>& key) {
    e_.conditional = s.if_exists || s.if_not_exists || !s.conditions.empty();
    e_.table = ks_name(s) + '.' + s.table;
    e_.partition = partition_prefix(t, key);
  }

  std::optional<std::int64_t> write_ts(const Stmt& s) {
    if (s.timestamp) return int_of(*s.timestamp, 8);
    if (e_.default_ts) return *e_.default_ts;
    return e_.m.now();
  }

  void write_cell(Model::Row& row, const std::string& col, std::optional<std::string> v,
                  std::int64_t ts) {
    auto& cell = row.cells[col];
    // Last write wins; a tie goes to the later arrival.
    if (cell.ts > ts) return;
    cell = {std::move(v), ts, expires_};
  }

  // TTL 0 means none; the expiry is on the model's (injectable) clock.
  bool set_ttl(const Stmt& s) {
    expires_.reset();
    if (!s.ttl) return true;
    auto ttl = int_of(*s.ttl, 4);
    if (!ttl) return false;
    if (*ttl < 0) {
      fail(0x2200, "A TTL must be greater or equal to 0, but was " + std::to_string(*ttl));
      return false;
    }
    if (*ttl > 0) expires_ = e_.m.now() + *ttl * 1'000'000;
    return true;
  }

  // A row without a live cell is gone; expired cells read as absent.
  const Model::Row* live(const Model::Row& r, Model::Row& scratch) const {
    const std::int64_t now = e_.m.now();
    bool any_expired = false;
    for (const auto& [n, c] : r.cells)
      any_expired = any_expired || (c.expires && *c.expires <= now);
    if (!any_expired) return &r;
    scratch.cells.clear();
    for (const auto& [n, c] : r.cells) {
      if (!c.expires || *c.expires > now) scratch.cells[n] = c;
    }
    return scratch.cells.empty() ? nullptr : &scratch;
  }

  std::string applied(bool ok, const Model::Table& t, const Model::Row* current) {
    if (!ok) e_.not_applied = true;
    std::vector<std::pair<std::string, FType>> cols = {{"[applied]", native("boolean")}};
    if (!ok && current) {
      for (const auto* c : ordered(t)) cols.emplace_back(c->name, c->type);
    }
    std::string o;
    rows_header(o, "", "", cols, std::nullopt);
    w32(o, 1);
    wbytes(o, std::string(1, ok ? '\x01' : '\x00'));
    if (!ok && current) {
      for (const auto* c : ordered(t)) {
        auto it = current->cells.find(c->name);
        wbytes(o, it == current->cells.end() ? std::nullopt : it->second.value);
      }
    }
    return o;
  }

  std::optional<std::string> insert(const Stmt& s) {
    auto* t = table(s);
    if (!t) return std::nullopt;
    for (const auto& c : t->cols) {
      if (c.type.name == "counter")
        return fail(0x2200,
                    "INSERT statements are not allowed on counter tables, use UPDATE instead");
    }
    std::map<std::string, std::string> key;
    std::vector<std::pair<std::string, std::optional<std::string>>> cells;
    for (std::size_t i = 0; i < s.cols.size(); ++i) {
      const ColDef* def = t->col(s.cols[i]);
      if (!def) return fail(0x2200, "Undefined column name " + s.cols[i]);
      auto v = value(s.values[i], def->type);
      if (!v) return std::nullopt;
      const bool is_key = std::find(t->pk.begin(), t->pk.end(), def->name) != t->pk.end() ||
                          std::find(t->ck.begin(), t->ck.end(), def->name) != t->ck.end();
      if (is_key) {
        if (!*v) return fail(0x2200, "Invalid null value in condition for column " + def->name);
        key[def->name] = **v;
      }
      cells.emplace_back(def->name, std::move(*v));
    }
    for (const auto& n : t->pk) {
      if (!key.contains(n)) return fail(0x2200, "Some partition key parts are missing: " + n);
    }
    if (empty_partition_key(*t, key)) return fail(0x2200, "Key may not be empty");
    // Only static columns besides the partition key: the partition's
    // static row alone, no clustering key needed.
    bool statics_only = !t->ck.empty();
    for (const auto& [n, v] : cells) {
      const bool in_pk = std::find(t->pk.begin(), t->pk.end(), n) != t->pk.end();
      statics_only = statics_only && (in_pk || t->col(n)->is_static);
    }
    for (const auto& n : t->ck) {
      if (!key.contains(n) && !statics_only)
        return fail(0x2200, "Some clustering keys are missing: " + n);
    }
    statics_only = statics_only && !key.contains(t->ck.front());
    note_write(s, *t, key);
    auto ts = write_ts(s);
    if (!ts || !set_ttl(s)) return std::nullopt;
    const std::string prefix = partition_prefix(*t, key);
    if (statics_only) {
      auto& st = t->statics[prefix];
      for (auto& [n, v] : cells) write_cell(st, n, std::move(v), *ts);
      return result_void();
    }
    const std::string k = row_key(*t, key);
    auto it = t->rows.find(k);
    if (s.if_not_exists) {
      Model::Row scratch;
      const Model::Row* cur = it == t->rows.end() ? nullptr : live(it->second, scratch);
      if (cur) return applied(false, *t, cur);
    }
    auto& row = t->rows[k];
    row.partition = prefix;
    for (auto& [n, v] : cells) {
      write_cell(t->col(n)->is_static ? t->statics[prefix] : row, n, std::move(v), *ts);
    }
    return s.if_not_exists ? applied(true, *t, nullptr) : result_void();
  }

  bool conditions_hold(const Model::Table& t, const Stmt& s, const Model::Row* row, bool& failed) {
    for (const auto& c : s.conditions) {
      const ColDef* def = t.col(c.col);
      if (!def) {
        fail(0x2200, "Undefined column name " + c.col);
        failed = true;
        return false;
      }
      auto v = value(c.terms[0], def->type);
      if (!v) {
        failed = true;
        return false;
      }
      std::optional<std::string> have;
      if (row) {
        if (auto it = row->cells.find(c.col); it != row->cells.end()) have = it->second.value;
      }
      if (c.op != "=" || have != *v) return false;
    }
    return true;
  }

  std::optional<std::string> update(const Stmt& s) {
    auto* t = table(s);
    if (!t) return std::nullopt;
    // A key says where the row is stored: the server refuses to set one.
    for (const auto& [n, term] : s.sets) {
      if (std::find(t->pk.begin(), t->pk.end(), n) != t->pk.end() ||
          std::find(t->ck.begin(), t->ck.end(), n) != t->ck.end())
        return fail(0x2200, "PRIMARY KEY part " + n + " found in SET part");
    }
    auto key = key_of(*t, s);
    if (!key) return std::nullopt;
    note_write(s, *t, *key);
    auto ts = write_ts(s);
    if (!ts || !set_ttl(s)) return std::nullopt;
    const std::string k = row_key(*t, *key);
    auto it = t->rows.find(k);
    const bool lwt = s.if_exists || !s.conditions.empty();
    if (lwt) {
      bool failed = false;
      const Model::Row* cur = it == t->rows.end() ? nullptr : &it->second;
      const bool ok = (s.if_exists ? cur != nullptr : true) && conditions_hold(*t, s, cur, failed);
      if (failed) return std::nullopt;
      if (!ok) return applied(false, *t, cur);
    }
    auto& row = t->rows[k];
    row.partition = partition_prefix(*t, *key);
    for (const auto& [n, v] : *key) write_cell(row, n, v, *ts);
    for (const auto& [n, term] : s.sets) {
      const ColDef* def = t->col(n);
      if (!def) return fail(0x2200, "Undefined column name " + n);
      auto v = value(term, def->type);
      if (!v) return std::nullopt;
      auto& target = def->is_static ? t->statics[row.partition] : row;
      if (auto d = s.deltas.find(n); d != s.deltas.end()) {
        if (def->type.name != "counter")
          return fail(0x2200,
                      "Invalid operation (" + n + " = " + n + " + ?) for non counter column " + n);
        if (!*v || (*v)->size() != 8)
          return fail(0x2200, "Invalid null value for counter increment");
        std::int64_t have = 0;
        if (auto c = target.cells.find(n);
            c != target.cells.end() && c->second.value && c->second.value->size() == 8) {
          In in{*c->second.value};
          have = static_cast<std::int64_t>(in.num(8));
        }
        In add{**v};
        std::string sum;
        const std::uint64_t step = add.num(8);
        w64(sum, static_cast<std::uint64_t>(have) + (d->second < 0 ? 0 - step : step));
        // Counters are summed, never overwritten by timestamp.
        target.cells[n] = {sum, *ts, std::nullopt};
        continue;
      }
      if (def->type.name == "counter")
        return fail(0x2200, "Cannot set the value of counter column " + n +
                                " (counters can only be incremented/decremented, not set)");
      write_cell(target, n, std::move(*v), *ts);
    }
    return lwt ? applied(true, *t, nullptr) : result_void();
  }

  std::optional<std::string> del(const Stmt& s) {
    auto* t = table(s);
    if (!t) return std::nullopt;
    auto key = key_of(*t, s);
    if (!key) return std::nullopt;
    note_write(s, *t, *key);
    auto ts = write_ts(s);
    if (!ts) return std::nullopt;
    auto it = t->rows.find(row_key(*t, *key));
    const bool lwt = s.if_exists || !s.conditions.empty();
    if (lwt) {
      bool failed = false;
      const Model::Row* cur = it == t->rows.end() ? nullptr : &it->second;
      const bool ok = (s.if_exists ? cur != nullptr : true) && conditions_hold(*t, s, cur, failed);
      if (failed) return std::nullopt;
      if (!ok) return applied(false, *t, cur);
    }
    if (it != t->rows.end()) {
      // A row deleted at ts hides only what was written at or before ts.
      bool newer = false;
      for (const auto& [n, c] : it->second.cells) newer = newer || c.ts > *ts;
      if (!newer) t->rows.erase(it);
    }
    return lwt ? applied(true, *t, nullptr) : result_void();
  }

  // The server's checks of ORDER BY, in its order: every column known, the
  // partition key fixed by EQ or IN (no token range), then each column a
  // clustering column whose earlier clustering columns are fixed by EQ, all
  // in one direction against the clustering order.
  bool check_ordering(const Model::Table& t, const Stmt& s) {
    auto refuse = [this](std::string message) {
      fail(0x2200, std::move(message));
      return false;
    };
    for (const auto& [n, desc] : s.orderings) {
      if (!t.col(n)) return refuse("Undefined column name " + n);
    }
    auto restricted = [&](const std::string& col, bool eq_only) {
      return std::any_of(s.where.begin(), s.where.end(), [&](const Cond& c) {
        return c.col == col && (c.op == "=" || (!eq_only && c.op == "in"));
      });
    };
    const bool key_range =
        std::any_of(s.where.begin(), s.where.end(),
                    [](const Cond& c) { return c.col.starts_with("token("); }) ||
        !std::all_of(t.pk.begin(), t.pk.end(),
                     [&](const std::string& k) { return restricted(k, false); });
    if (key_range)
      return refuse("ORDER BY is only supported when the partition key is restricted by an EQ or "
                  "an IN.");
    std::size_t next = 0;
    std::optional<bool> reversed;
    for (const auto& [n, desc] : s.orderings) {
      const auto at = std::find(t.ck.begin(), t.ck.end(), n);
      if (at == t.ck.end())
        return refuse("Order by is currently only supported on the clustered columns of the "
                    "PRIMARY KEY, got " +
                        n);
      const auto position = static_cast<std::size_t>(at - t.ck.begin());
      while (next < position) {
        if (!restricted(t.ck[next++], true))
          return refuse("Order by currently only supports the ordering of columns following their "
                      "declared order in the PRIMARY KEY");
      }
      ++next;
      const bool r = desc != t.desc.contains(n);
      if (reversed && *reversed != r) return refuse("Unsupported order by relation");
      reversed = r;
    }
    // Partitions of an IN are merged and sorted after they are read, which
    // the server does not page.
    if (e_.page_size > 0 && std::any_of(t.pk.begin(), t.pk.end(), [&](const std::string& k) {
          return restricted(k, false) && !restricted(k, true);
        }))
      return refuse(
          "Cannot page queries with both ORDER BY and a IN restriction on the partition key; you "
          "must either remove the ORDER BY or the IN and sort client side, or disable paging for "
          "this query");
    return true;
  }

  std::optional<std::string> select(const Stmt& s) {
    std::optional<Model::Table> sys = system_table(e_.m, ks_name(s), s.table);
    Model::Table* t = sys ? &*sys : table(s);
    if (!t) return std::nullopt;
    std::vector<const ColDef*> cols;
    if (s.star || s.count) {
      cols = ordered(*t);
    } else {
      for (const auto& n : s.cols) {
        const ColDef* c = t->col(n);
        if (!c) return fail(0x2200, "Undefined column name " + n);
        cols.push_back(c);
      }
    }
    // Restrictions: values of the restricted columns.
    std::vector<std::pair<std::string, std::vector<std::string>>> wanted;
    // token(k) ranges over the partitioner's tokens.
    std::vector<std::pair<std::string, std::int64_t>> token_bounds;
    struct Range {
      std::string col, op, bound;  // the bound in clustering byte order
      const ColDef* def;
    };
    std::vector<Range> ranges;
    bool filtering = false;
    for (const auto& c : s.where) {
      if (c.col.starts_with("token(")) {
        if (t->pk.size() != 1 || c.col != "token(" + t->pk[0] + ")") {
          return fail(0x2200,
                      "The token function arguments must be in the partition key order: " + c.col);
        }
        auto v = int_of(c.terms[0], 8);
        if (!v) return std::nullopt;
        token_bounds.emplace_back(c.op, *v);
        continue;
      }
      const ColDef* def = t->col(c.col);
      if (!def) return fail(0x2200, "Undefined column name " + c.col);
      const bool pk = std::find(t->pk.begin(), t->pk.end(), c.col) != t->pk.end();
      const bool ck = std::find(t->ck.begin(), t->ck.end(), c.col) != t->ck.end();
      if (!pk && !ck) filtering = true;
      if (pk && c.op != "=" && c.op != "in") {
        return fail(0x2200,
                    "Only EQ and IN relation are supported on the partition key (unless you use "
                    "the token() "
                    "function)");
      }
      std::vector<std::string> vals;
      for (const auto& term : c.terms) {
        auto v = value(term, def->type);
        if (!v) return std::nullopt;
        if (*v) vals.push_back(**v);
      }
      if (c.op != "=" && c.op != "in") {
        // A range: compared in the type's order.
        if (vals.empty())
          return fail(0x2200, "Invalid null value in condition for column " + c.col);
        ranges.push_back({c.col, c.op, clustering_bytes(def->type, vals[0]), def});
        continue;
      }
      wanted.emplace_back(c.col, std::move(vals));
    }
    if (!s.orderings.empty() && !check_ordering(*t, s)) return std::nullopt;
    if (filtering && !s.allow_filtering && !sys) {
      return fail(0x2200,
                  "Cannot execute this query as it might involve data filtering and thus may have "
                  "unpredictable "
                  "performance. If you want to execute this query despite the performance "
                  "unpredictability, use ALLOW "
                  "FILTERING");
    }
    std::int64_t limit = INT64_MAX;
    if (s.limit) {
      auto l = int_of(*s.limit, 4);
      if (!l) return std::nullopt;
      if (*l <= 0) return fail(0x2200, "LIMIT must be strictly positive");
      limit = *l;
    }
    auto token_of = [](const std::string& key) {
      In in{key};
      return static_cast<std::int64_t>(in.num(8) ^ 0x8000000000000000ull);
    };
    auto in_range = [&](const std::string& key) {
      const std::int64_t tk = token_of(key);
      for (const auto& [op, b] : token_bounds) {
        if ((op == "=" && tk != b) || (op == ">" && tk <= b) || (op == ">=" && tk < b) ||
            (op == "<" && tk >= b) || (op == "<=" && tk > b)) {
          return false;
        }
      }
      return true;
    };
    auto matches = [&](const Model::Row& r) {
      for (const auto& [col, vals] : wanted) {
        auto it = r.cells.find(col);
        if (it == r.cells.end() || !it->second.value) return false;
        if (std::find(vals.begin(), vals.end(), *it->second.value) == vals.end()) return false;
      }
      for (const auto& rg : ranges) {
        auto it = r.cells.find(rg.col);
        if (it == r.cells.end() || !it->second.value) return false;
        const std::string have = clustering_bytes(rg.def->type, *it->second.value);
        const int cmp = have.compare(rg.bound);
        if ((rg.op == "<" && cmp >= 0) || (rg.op == "<=" && cmp > 0) ||
            (rg.op == ">" && cmp <= 0) || (rg.op == ">=" && cmp < 0)) {
          return false;
        }
      }
      return true;
    };
    const bool sorted_answer = !s.orderings.empty() && !s.count;
    // A paging state is the key of the last row sent: the next page starts
    // after it, so pages never repeat or skip rows.
    const bool repeat = e_.repeat_paging && e_.page_size > 0 && !ks_name(s).starts_with("system");
    auto it = t->rows.begin();
    if (e_.paging_state && !repeat) it = t->rows.upper_bound(*e_.paging_state);
    std::vector<const Model::Row*> out;
    std::deque<Model::Row> trimmed;  // rows with expired cells left out
    std::optional<std::string> next;
    const std::string* last_sent = nullptr;
    std::int64_t count = 0;
    std::int64_t seen = 0;
    for (; it != t->rows.end(); ++it) {
      Model::Row scratch;
      if (!in_range(it->first)) continue;
      const Model::Row* row = live(it->second, scratch);
      if (!row || !matches(*row)) continue;
      // An ordered answer is sorted whole before its limit is taken.
      if (!sorted_answer && seen++ >= limit) break;
      if (s.count) {
        ++count;
        continue;
      }
      if (!sorted_answer && e_.page_size > 0 &&
          static_cast<std::int64_t>(out.size()) == e_.page_size) {
        next = *last_sent;
        break;
      }
      if (row == &scratch) {
        trimmed.push_back(std::move(scratch));
        row = &trimmed.back();
      }
      out.push_back(row);
      last_sent = &it->first;
    }
    {
      std::set<std::string> partitions;
      for (const auto* r : out) partitions.insert(r->partition);
      e_.rows_read = s.count ? static_cast<std::size_t>(count) : out.size();
      e_.partitions_read = partitions.size();
    }
    std::string o;
    if (s.count) {
      rows_header(o, ks_name(s), s.table, {{"count", native("bigint")}}, std::nullopt);
      w32(o, 1);
      std::string v;
      w64(v, static_cast<std::uint64_t>(count));
      wbytes(o, v);
      return o;
    }
    std::vector<std::pair<std::string, FType>> meta;
    for (const auto* c : cols) meta.emplace_back(c->name, c->type);
    if (!s.orderings.empty()) {
      // Rows are held in token and clustering order. An ORDER BY keeps or
      // reverses the whole clustering order (check_ordering allows no mix),
      // so every clustering column decides, the later ones reversed with
      // the first; partitions of an IN merge.
      const auto& [first, first_desc] = s.orderings.front();
      const bool reversed = first_desc != t->desc.contains(first);
      std::vector<std::pair<const ColDef*, bool>> by;
      for (const auto& n : t->ck) by.emplace_back(t->col(n), t->desc.contains(n) != reversed);
      auto cell = [](const Model::Row* r, const ColDef* c) {
        auto it = r->cells.find(c->name);
        return it == r->cells.end() || !it->second.value
                   ? std::string()
                   : clustering_bytes(c->type, *it->second.value);
      };
      std::stable_sort(out.begin(), out.end(), [&](const Model::Row* a, const Model::Row* b) {
        for (const auto& [c, desc] : by) {
          const int cmp = cell(a, c).compare(cell(b, c));
          if (cmp != 0) return desc ? cmp > 0 : cmp < 0;
        }
        return false;
      });
      if (static_cast<std::int64_t>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
      if (e_.page_size > 0 && static_cast<std::int64_t>(out.size()) > e_.page_size)
        return fail(0x0000, "The fake does not page an ORDER BY answer longer than one page");
    }
    if (repeat) next = std::string(kRepeatedPagingState);
    rows_header(o, ks_name(s), s.table, meta, next);
    w32(o, static_cast<std::uint32_t>(out.size()));
    for (const auto* r : out) {
      const Model::Row* statics = nullptr;
      if (auto st = t->statics.find(r->partition); st != t->statics.end()) statics = &st->second;
      for (const auto* c : cols) {
        const Model::Row* from = c->is_static ? statics : r;
        std::optional<std::string> v;
        if (from) {
          if (auto ci = from->cells.find(c->name); ci != from->cells.end()) v = ci->second.value;
        }
        wbytes(o, v);
      }
    }
    return o;
  }

  Exec& e_;
  Failure* f_ = nullptr;
  std::optional<std::int64_t> expires_;
};

std::string error_body(std::int32_t code, std::string_view message, std::string_view extra = {}) {
  std::string o;
  w32(o, static_cast<std::uint32_t>(code));
  wstr(o, message);
  o += extra;
  return o;
}

// The fields an error code carries after its message, as a one-node
// cluster at LOCAL_QUORUM would fill them.
std::string error_extras(std::int32_t code) {
  std::string o;
  auto cl = [&] { w16(o, 0x0006); };
  switch (code) {
    case 0x1000:
      cl();
      w32(o, 1);
      w32(o, 0);
      break;
    case 0x1100:
      cl();
      w32(o, 0);
      w32(o, 1);
      wstr(o, "SIMPLE");
      break;
    case 0x1200:
      cl();
      w32(o, 0);
      w32(o, 1);
      w8(o, 0);
      break;
    case 0x1300:
      cl();
      w32(o, 0);
      w32(o, 1);
      w32(o, 1);
      w8(o, 0);
      break;
    case 0x1400:
      wstr(o, "ks");
      wstr(o, "fn");
      w16(o, 0);
      break;
    case 0x1500:
      cl();
      w32(o, 0);
      w32(o, 1);
      w32(o, 1);
      wstr(o, "SIMPLE");
      break;
    case 0x2400:
      wstr(o, "ks");
      wstr(o, "t");
      break;
    case 0x2500:
      w16(o, 0);
      break;
    default:
      break;
  }
  return o;
}

std::string frame(std::uint8_t version, std::uint8_t flags, std::int16_t stream, std::uint8_t op,
                  std::string_view body) {
  std::string o;
  w8(o, version | 0x80);
  w8(o, flags);
  w16(o, static_cast<std::uint16_t>(stream));
  w8(o, op);
  w32(o, static_cast<std::uint32_t>(body.size()));
  o += body;
  return o;
}

std::string prepared_id(std::string_view text) {
  std::string id;
  w64(id, std::hash<std::string_view>{}(text));
  w64(id, static_cast<std::uint64_t>(murmur3_token(text)));
  return id;
}

// Reads the query parameters of QUERY and EXECUTE.
struct Params {
  std::uint16_t consistency = 0;
  std::vector<std::optional<std::string>> values;
  std::int32_t page_size = -1;
  std::optional<std::string> paging_state;
  std::optional<std::int64_t> timestamp;
};

bool read_params(In& in, Params& p) {
  p.consistency = static_cast<std::uint16_t>(in.num(2));
  const auto flags = static_cast<unsigned>(in.num(1));
  if (flags & 0x01) {
    const auto n = in.num(2);
    if (n > in.b.size()) return false;
    for (std::uint64_t i = 0; i < n && !in.bad; ++i) {
      if (flags & 0x40) in.str();
      p.values.push_back(in.bytes());
    }
  }
  if (flags & 0x04) p.page_size = static_cast<std::int32_t>(in.num(4));
  if (flags & 0x08) p.paging_state = in.bytes();
  if (flags & 0x10) in.num(2);
  if (flags & 0x20) p.timestamp = static_cast<std::int64_t>(in.num(8));
  return !in.bad;
}

}  // namespace

// ---- The server ----

FakeCql::FakeCql(FakeCqlConfig config)
    : config_(std::move(config)), model_(std::make_unique<Model>()) {
  model_->flavour = config_.flavour;
  model_->range_partitions = config_.range_partitions;
  model_->trace_reads_before_duration = config_.trace_reads_before_duration;
  model_->client_views = config_.client_views;
  if (!config_.tls_cert.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const bool loaded =
        SSL_CTX_use_certificate_chain_file(ctx, config_.tls_cert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, config_.tls_key.c_str(), SSL_FILETYPE_PEM) == 1 &&
        (config_.client_ca.empty() ||
         SSL_CTX_load_verify_locations(ctx, config_.client_ca.c_str(), nullptr) == 1);
    if (loaded) {
      if (!config_.client_ca.empty())
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      ssl_ctx_ = ctx;
    } else {
      SSL_CTX_free(ctx);
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(config_.port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listen_fd_, 16) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeCql::~FakeCql() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void FakeCql::add_fault(FakeCqlFault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

std::string FakeCql::parse_faults(std::string_view text, std::vector<FakeCqlFault>& out) {
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto word = [&]() {
      const std::size_t sp = line.find(' ');
      std::string_view w = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      return std::string(w);
    };
    auto bad = [&](std::string_view why) {
      return "line " + std::to_string(line_no) + ": " + std::string(why);
    };
    FakeCqlFault f;
    std::string kind = word();
    if (kind == "once") {
      f.once = true;
      kind = word();
    }
    std::string message;
    if (auto bar = line.find(" | "); bar != std::string_view::npos) {
      message = std::string(line.substr(bar + 3));
      line = line.substr(0, bar);
    }
    if (kind == "delay") {
      const std::string ms = word();
      int v = 0;
      auto [p, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), v);
      if (ec != std::errc() || p != ms.data() + ms.size() || v < 0)
        return bad("a delay needs milliseconds");
      f.kind = FakeCqlFault::Kind::delay;
      f.delay = std::chrono::milliseconds(v);
    } else if (kind == "error") {
      const std::string code = word();
      if (code.size() < 3 || code.substr(0, 2) != "0x")
        return bad("an error needs a code such as 0x2200");
      f.kind = FakeCqlFault::Kind::error;
      f.code = static_cast<std::int32_t>(std::strtol(code.c_str() + 2, nullptr, 16));
      if (message.empty()) return bad("an error needs ' | message'");
    } else if (kind == "no_reply") {
      f.kind = FakeCqlFault::Kind::no_reply;
    } else if (kind == "cut") {
      f.kind = FakeCqlFault::Kind::cut;
    } else if (kind == "unprepared_once") {
      f.kind = FakeCqlFault::Kind::unprepared_once;
    } else if (kind == "warning") {
      f.kind = FakeCqlFault::Kind::warning;
      if (message.empty()) return bad("a warning needs ' | message'");
    } else {
      return bad("unknown fault '" + kind + "'");
    }
    f.match = std::string(line);
    f.message = std::move(message);
    out.push_back(std::move(f));
  }
  return "";
}

void FakeCql::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<FakeCqlFrame> FakeCql::transcript() const {
  std::lock_guard lock(mu_);
  return transcript_;
}

void FakeCql::set_clock(std::function<std::int64_t()> micros) {
  std::lock_guard lock(model_->mu);
  model_->clock = std::move(micros);
}

void FakeCql::add_index_row(const std::string& keyspace, const std::string& table,
                            const std::string& name, const std::string& target) {
  std::lock_guard lock(model_->mu);
  model_->keyspaces[keyspace].indexes[name] = {table, target};
}

void FakeCql::add_type_row(const std::string& keyspace, const std::string& name,
                           std::vector<std::string> field_names,
                           std::vector<std::string> field_types) {
  std::lock_guard lock(model_->mu);
  model_->keyspaces[keyspace].type_rows[name] = {std::move(field_names), std::move(field_types)};
}

std::string FakeCql::run_script(const std::string& cql) {
  std::string keyspace;
  std::vector<std::optional<std::string>> none;
  std::size_t start = 0;
  while (start < cql.size()) {
    std::size_t end = cql.find(';', start);
    if (end == std::string::npos) end = cql.size();
    std::string one = cql.substr(start, end - start);
    start = end + 1;
    if (one.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    auto toks = tokenize(one);
    Failure f{0x2000, "line 1:0 token recognition error", {}};
    if (!toks) return f.message;
    auto st = Parser(std::move(*toks)).parse(f);
    if (!st) return f.message;
    std::lock_guard lock(model_->mu);
    Exec e{*model_, keyspace, none, std::nullopt, -1, std::nullopt};
    if (!Runner(e).run(*st, f)) return f.message;
  }
  return "";
}

void FakeCql::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A large answer goes out as many TLS records: without this the last
    // small one waits on the client's delayed acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    std::lock_guard lock(mu_);
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeCql::serve(int fd) {
  // OpenSSL writes with write(2): a client that hangs up mid-reply would
  // raise SIGPIPE. Blocked in this thread, the write fails with EPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  const bool usable = !ssl_ctx_ || ssl;
  auto send_all = [&](std::string_view b) {
    if (ssl) {
      SSL_write(ssl, b.data(), static_cast<int>(b.size()));
    } else {
      (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    }
  };
  std::string buf;
  std::string keyspace;
  bool authenticated = config_.password.empty();
  bool open = usable;
  {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    std::lock_guard lock(model_->mu);
    model_->clients[fd].port = ntohs(peer.sin_port);
    if (authenticated) model_->clients[fd].user = "anonymous";
  }
  std::mt19937_64 trace_ids(std::random_device{}());
  // Plain connections only: one SSL object cannot be written from another
  // thread while this one reads.
  std::mutex late_mu;
  std::condition_variable late_cv;
  std::multimap<std::chrono::steady_clock::time_point, std::string> late_replies;  // late_mu
  bool late_stop = false;                                                          // late_mu
  std::thread late;
  if (config_.latency.count() > 0 && !ssl_ctx_) {
    late = std::thread([&] {
      std::unique_lock lock(late_mu);
      while (!late_stop) {
        if (late_replies.empty()) {
          late_cv.wait(lock);
          continue;
        }
        auto first = late_replies.begin();
        if (late_cv.wait_until(lock, first->first) == std::cv_status::no_timeout) continue;
        std::string reply = std::move(first->second);
        late_replies.erase(first);
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
  }
  char chunk[16 * 1024];
  while (open) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (!ssl || SSL_pending(ssl) == 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) break;
    }
    const int n = ssl ? SSL_read(ssl, chunk, sizeof chunk)
                      : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    while (open && buf.size() >= 9) {
      In h{std::string_view(buf).substr(0, 9)};
      const auto version = static_cast<std::uint8_t>(h.num(1));
      const auto in_flags = static_cast<std::uint8_t>(h.num(1));
      const auto stream = static_cast<std::int16_t>(h.num(2));
      const auto op = static_cast<std::uint8_t>(h.num(1));
      const auto len = h.num(4);
      if (version != 4) {
        // What Cassandra answers to a version it does not speak, in the
        // client's version, so that a driver falls back to v4.
        send_all(
            frame(version & 0x7F, 0, stream, 0x00,
                  error_body(0x000A, "Invalid or unsupported protocol version (" +
                                         std::to_string(version & 0x7F) +
                                         "); supported versions are (3/v3, 4/v4, 5/v5-beta)")));
        open = false;
        break;
      }
      if (len > 256u * 1024 * 1024) {
        open = false;
        break;
      }
      if (buf.size() < 9 + len) break;
      std::string body = buf.substr(9, len);
      buf.erase(0, 9 + len);
      In in{body};
      FakeCqlFrame rec;
      rec.version = version;
      rec.stream = stream;
      rec.opcode = op;
      std::string out_body;
      std::uint8_t out_op = 0x08;
      std::uint8_t out_flags = 0;
      std::vector<std::string> warnings;
      std::string statement;
      std::string prepared_for;  // EXECUTE: the id asked for
      std::string prepared_keyspace;
      if (op == 0x07 || op == 0x09) statement = in.long_str();
      if (op == 0x0A) {
        prepared_for = in.str();
        std::lock_guard lock(model_->mu);
        if (auto it = model_->prepared.find(prepared_for); it != model_->prepared.end()) {
          statement = it->second.text;
          prepared_keyspace = it->second.keyspace;
        }
      }
      rec.statement = statement;
      if (op == 0x07 || op == 0x0A) {
        In peek = in;
        Params seen;
        if (read_params(peek, seen)) {
          rec.consistency = seen.consistency;
          rec.page_size = seen.page_size;
          rec.timestamp = seen.timestamp;
        }
      }
      // BATCH: its statements (prepared ones by their text), then its options.
      std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>> batch_items;
      std::optional<std::int64_t> batch_ts;
      std::uint64_t batch_type = 0;
      bool batch_bad = false;
      if (op == 0x0D) {
        batch_type = in.num(1);
        const auto count = in.num(2);
        for (std::uint64_t i = 0; i < count && !in.bad; ++i) {
          const auto kind = in.num(1);
          std::string text;
          if (kind == 0) {
            text = in.long_str();
          } else {
            std::string id = in.str();
            std::lock_guard lock(model_->mu);
            auto it = model_->prepared.find(id);
            if (it != model_->prepared.end()) text = it->second.text;
          }
          std::vector<std::optional<std::string>> vals;
          const auto nv = in.num(2);
          for (std::uint64_t k = 0; k < nv && !in.bad; ++k) vals.push_back(in.bytes());
          rec.batch.push_back(text);
          batch_items.emplace_back(std::move(text), std::move(vals));
        }
        rec.consistency = static_cast<std::uint16_t>(in.num(2));
        const auto flags = static_cast<unsigned>(in.num(1));
        if (flags & 0x10) in.num(2);
        if (flags & 0x20) batch_ts = static_cast<std::int64_t>(in.num(8));
        batch_bad = in.bad || batch_type > 2;
        rec.batch_type = static_cast<int>(batch_type);
        rec.timestamp = batch_ts;
      }
      std::size_t rows_read = 0, partitions_read = 0;
      // Faults.
      std::optional<FakeCqlFault> fault;
      {
        std::lock_guard lock(mu_);
        transcript_.push_back(rec);
        const bool statement_op = op == 0x07 || op == 0x09 || op == 0x0A || op == 0x0D;
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
          if (!statement_op || statement.find(it->match) == std::string::npos) continue;
          if (it->kind == FakeCqlFault::Kind::unprepared_once && op != 0x0A) continue;
          fault = *it;
          if (it->once || it->kind == FakeCqlFault::Kind::unprepared_once) faults_.erase(it);
          break;
        }
      }
      if (fault && fault->kind == FakeCqlFault::Kind::delay && fault->until > 0) {
        // Held until `until` requests are out at once: this one and those
        // queued whole behind it here (taken in from the socket first), with
        // what the other connections hold and queue.
        auto here = [&] {
          for (pollfd pfd{fd, POLLIN, 0};
               (ssl && SSL_has_pending(ssl) == 1) || ::poll(&pfd, 1, 0) > 0; pfd.revents = 0) {
            const int got = ssl ? SSL_read(ssl, chunk, sizeof chunk)
                                : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
            if (got <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(got));
          }
          int n = 1;
          for (std::size_t at = 0; at + 9 <= buf.size(); ++n) {
            In wh{std::string_view(buf).substr(at + 5, 4)};
            at += 9 + wh.num(4);
            if (at > buf.size()) break;
          }
          return n;
        };
        const auto end = std::chrono::steady_clock::now() + fault->delay;
        int published = 0;
        while (!released_.load() && std::chrono::steady_clock::now() < end) {
          const int mine = here();
          const int out = (held_ += mine - published);
          published = mine;
          for (int seen = most_waiting_.load();
               out > seen && !most_waiting_.compare_exchange_weak(seen, out);) {
          }
          if (out >= fault->until) {
            released_ = true;
            std::lock_guard lock(mu_);
            std::erase_if(faults_, [](const FakeCqlFault& f) { return f.until > 0; });
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        held_ -= published;
      } else if (fault && fault->kind == FakeCqlFault::Kind::delay) {
        std::this_thread::sleep_for(fault->delay);
      }
      if (fault && fault->kind == FakeCqlFault::Kind::no_reply) {
        std::lock_guard lock(model_->mu);
        model_->clients[fd].running.emplace_back(statement, model_->now());
        continue;
      }
      if (fault && fault->kind == FakeCqlFault::Kind::warning) warnings.push_back(fault->message);

      auto fail = [&](std::int32_t code, std::string_view m, std::string_view extra = {}) {
        out_op = 0x00;
        out_body = error_body(code, m, extra);
      };
      if (fault && fault->kind == FakeCqlFault::Kind::error) {
        fail(fault->code, fault->message, error_extras(fault->code));
      } else if (fault && fault->kind == FakeCqlFault::Kind::unprepared_once) {
        std::string id;
        wstr(id, prepared_for);
        fail(0x2500, "Prepared query with ID " + std::to_string(prepared_for.size()) + " not found",
             id);
      } else if (op == 0x05) {  // OPTIONS
        out_op = 0x06;
        w16(out_body, 3);
        wstr(out_body, "CQL_VERSION");
        w16(out_body, 1);
        wstr(out_body, "3.4.6");
        wstr(out_body, "COMPRESSION");
        w16(out_body, 0);
        wstr(out_body, "PROTOCOL_VERSIONS");
        w16(out_body, 3);
        wstr(out_body, "3/v3");
        wstr(out_body, "4/v4");
        wstr(out_body, "5/v5-beta");
      } else if (op == 0x01) {  // STARTUP
        std::string driver;
        for (auto n = in.num(2); n > 0 && !in.bad; --n) {
          std::string k = in.str(), v = in.str();
          if (k == "DRIVER_NAME") driver = v;
        }
        {
          std::lock_guard lock(model_->mu);
          model_->clients[fd].driver = driver;
        }
        if (authenticated) {
          out_op = 0x02;
        } else {
          out_op = 0x03;
          wstr(out_body, "org.apache.cassandra.auth.PasswordAuthenticator");
        }
      } else if (op == 0x0F) {  // AUTH_RESPONSE
        auto token = in.bytes().value_or("");
        const std::string want =
            std::string(1, '\0') + config_.user + std::string(1, '\0') + config_.password;
        if (token == want) {
          authenticated = true;
          {
            std::lock_guard lock(model_->mu);
            model_->clients[fd].user = config_.user;
          }
          out_op = 0x10;
          wbytes(out_body, std::nullopt);
        } else {
          fail(0x0100, "Provided username " + config_.user + " and/or password are incorrect");
        }
      } else if (!authenticated) {
        fail(0x000A, "Unexpected message QUERY, expecting AUTH_RESPONSE");
      } else if (op == 0x07 || op == 0x09 || op == 0x0A) {
        Params params;
        if (op != 0x09 && !read_params(in, params)) {
          fail(0x000A, "Invalid message body");
        } else if (op == 0x0A && statement.empty()) {
          std::string id;
          wstr(id, prepared_for);
          fail(0x2500, "Prepared query not found", id);
        } else {
          auto toks = tokenize(statement);
          Failure f{0x2000, "line 1:0 token recognition error", {}};
          std::optional<Stmt> st;
          if (toks) st = Parser(std::move(*toks)).parse(f);
          std::lock_guard lock(model_->mu);
          Exec e{*model_,          op == 0x0A ? prepared_keyspace : keyspace,
                 params.values,    params.timestamp,
                 params.page_size, params.paging_state};
          e.repeat_paging = config_.repeat_paging_state;
          Runner r(e);
          if (!st) {
            fail(f.code, f.message, f.extra);
          } else if (op == 0x09) {
            auto marks = r.markers(*st, f);
            if (!marks) {
              fail(f.code, f.message, f.extra);
            } else {
              const std::string id = prepared_id(keyspace + "\n" + statement);
              model_->prepared[id] = {statement, keyspace};
              w32(out_body, 4);
              wstr(out_body, id);
              // Bind metadata: global table spec, no partition key indexes.
              w32(out_body, 0x0001);
              w32(out_body, static_cast<std::uint32_t>(marks->size()));
              w32(out_body, 0);
              wstr(out_body, r.ks_name(*st));
              wstr(out_body, st->table);
              for (const auto& [n, t] : *marks) {
                wstr(out_body, n);
                write_option(out_body, t);
              }
              auto cols = r.result_columns(*st);
              if (cols.empty()) {
                w32(out_body, 0x0004);
                w32(out_body, 0);
              } else {
                w32(out_body, 0x0001);
                w32(out_body, static_cast<std::uint32_t>(cols.size()));
                wstr(out_body, r.ks_name(*st));
                wstr(out_body, st->table);
                for (const auto& [n, t] : cols) {
                  wstr(out_body, n);
                  write_option(out_body, t);
                }
              }
            }
          } else if (static_cast<int>(params.values.size()) != st->markers) {
            fail(0x2200, "There were " + std::to_string(st->markers) + " markers(?) in CQL but " +
                             std::to_string(params.values.size()) + " bound variables");
          } else {
            auto res = r.run(*st, f);
            if (!res) {
              fail(f.code, f.message, f.extra);
            } else {
              out_body = std::move(*res);
            }
            rows_read = e.rows_read;
            partitions_read = e.partitions_read;
          }
        }
      } else if (op == 0x0D) {  // BATCH: applied whole or not at all
        const auto& items = batch_items;
        const auto& ts = batch_ts;
        if (batch_bad) {
          fail(0x000A, "Invalid message body");
        } else {
          std::lock_guard lock(model_->mu);
          auto saved = model_->keyspaces;
          bool ok = true;
          bool conditional = false;
          std::set<std::string> tables, partitions;
          for (auto& [text, vals] : items) {
            Failure f{0x2000, "line 1:0 token recognition error", {}};
            auto toks = tokenize(text);
            std::optional<Stmt> st;
            if (toks) st = Parser(std::move(*toks)).parse(f);
            if (st && st->kind != Stmt::insert && st->kind != Stmt::update &&
                st->kind != Stmt::del) {
              f = {0x2200,
                   "Invalid statement in batch: only UPDATE, INSERT and DELETE statements are "
                   "allowed.",
                   {}};
              st.reset();
            }
            Exec e{*model_, keyspace, vals, ts, -1, std::nullopt};
            auto res = st ? Runner(e).run(*st, f) : std::nullopt;
            if (!res) {
              fail(f.code, f.message, f.extra);
              ok = false;
              break;
            }
            conditional = conditional || e.conditional;
            tables.insert(e.table);
            partitions.insert(e.table + '\x00' + e.partition);
            if (conditional && (tables.size() > 1 || partitions.size() > 1)) {
              fail(0x2200, tables.size() > 1
                               ? "Batch with conditions cannot span multiple tables"
                               : "Batch with conditions cannot span multiple partitions");
              ok = false;
              break;
            }
            if (e.not_applied) {
              // A condition that does not hold stops the whole batch.
              out_body = std::move(*res);
              ok = false;
              break;
            }
          }
          if (ok) {
            w32(out_body, 1);
          } else {
            model_->keyspaces = std::move(saved);
          }
        }
      } else if (op == 0x0B) {  // REGISTER
        out_op = 0x02;
      } else {
        fail(0x000A, "Unknown opcode " + std::to_string(op));
      }
      if (!warnings.empty()) {
        out_flags |= 0x08;
        std::string pre;
        w16(pre, static_cast<unsigned>(warnings.size()));
        for (const auto& w : warnings) wstr(pre, w);
        out_body = pre + out_body;
      }
      if ((in_flags & 0x02) && (op == 0x07 || op == 0x0A) && out_op == 0x08) {
        // Traced: what this statement did goes into system_traces, and the
        // reply names the session (the id comes before any warnings).
        Model::Trace tr;
        for (int i = 0; i < 2; ++i) {
          const std::uint64_t v = trace_ids();
          for (int b = 7; b >= 0; --b) tr.id.push_back(static_cast<char>(v >> (b * 8)));
        }
        tr.id[6] = static_cast<char>(0x40 | (tr.id[6] & 0x0F));
        tr.id[8] = static_cast<char>(0x80 | (tr.id[8] & 0x3F));
        tr.command = "QUERY";
        tr.request = op == 0x07 ? "Execute CQL3 query" : "Execute CQL3 prepared query";
        tr.started = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
        tr.duration = 730;
        const std::string thread = "Native-Transport-Requests-1";
        tr.events.push_back({"Parsing " + statement, 112, thread});
        tr.events.push_back({"Preparing statement", 240, thread});
        if (partitions_read > 0 || rows_read > 0) {
          tr.events.push_back(
              {"Read " + std::to_string(partitions_read) + " partition(s)", 391, "ReadStage-2"});
          tr.events.push_back(
              {"Merged " + std::to_string(rows_read) + " live row(s)", 604, "ReadStage-2"});
        } else {
          tr.events.push_back({"Appending to commitlog", 388, "MutationStage-1"});
        }
        tr.events.push_back({"Request complete", std::nullopt, ""});
        out_flags |= 0x02;
        out_body = tr.id + out_body;
        std::lock_guard lock(model_->mu);
        model_->traces.push_back(std::move(tr));
      }
      {
        std::lock_guard lock(model_->mu);
        auto& me = model_->clients[fd];
        me.keyspace = keyspace;
        ++me.requests;
      }
      std::string reply = frame(version, out_flags, stream, out_op, out_body);
      if (fault && fault->kind == FakeCqlFault::Kind::cut) {
        send_all(std::string_view(reply).substr(0, std::max<std::size_t>(reply.size() / 2, 5)));
        open = false;
        break;
      }
      if (late.joinable()) {
        // Answered after the latency, beside the requests behind it.
        std::lock_guard lock(late_mu);
        late_replies.emplace(std::chrono::steady_clock::now() + config_.latency, std::move(reply));
        late_cv.notify_one();
        continue;
      }
      send_all(reply);
    }
  }
  if (late.joinable()) {
    {
      std::lock_guard lock(late_mu);
      late_stop = true;
      late_cv.notify_one();
    }
    late.join();
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard lock(model_->mu);
    model_->clients.erase(fd);
  }
  std::lock_guard lock(mu_);
  std::erase(client_fds_, fd);
  ::close(fd);
}

}  // namespace zv::testing
