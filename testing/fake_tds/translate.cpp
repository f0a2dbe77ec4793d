/*
 * Turns T-SQL text into SQL that SQLite runs, by matching and editing tokens rather than building
 * a syntax tree. The text is first cut into tokens, then grouped into statements, and a statement
 * is passed to a rewriter whose passes edit one shared token vector in a fixed order before it is
 * written out as text. A pass sees what the earlier ones left, so their order is part of the
 * logic. What the server would refuse comes back as an error number and message instead of SQL.
 * The output calls functions such as zv_cast, zv_fit and zv_divisor and the collation zv_number,
 * which SQLite lacks, so the connection that runs it must have them registered.
 */
#include "testing/fake_tds/translate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

namespace zv::testing::fake_tds {
namespace {

using Kind = Token::Kind;

// Works byte by byte. The cast to unsigned char is needed because toupper is undefined for a
// negative char, which a byte of a UTF-8 name can be.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes from 0x80 up count as word characters so that a UTF-8 name stays one token. Digits count
// too, but tokenize() tests for a number first, so a word does not begin with one.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '$' ||
         (static_cast<unsigned char>(c) >= 0x80);
}

// `w` must be given in capitals, since a word token's value is upper-cased. A quoted name such as
// [select] has another kind and so is not taken for the keyword.
bool is_word(const Token& t, std::string_view w) { return t.kind == Kind::word && t.value == w; }
bool is_sym(const Token& t, std::string_view s) { return t.kind == Kind::symbol && t.raw == s; }

// A name part: a word or a quoted name.
bool is_name(const Token& t) { return t.kind == Kind::word || t.kind == Kind::quoted; }
// The spelling keeps its case, so callers that compare names lower both sides first.
std::string name_of(const Token& t) { return t.kind == Kind::quoted ? t.value : t.raw; }

// Builds a word as tokenize() would, with the value in capitals, so that later passes recognise
// generated words as they do typed ones.
Token word(std::string text) {
  Token t;
  t.kind = Kind::word;
  t.raw = text;
  t.value = upper(text);
  return t;
}
Token sym(std::string text) {
  Token t;
  t.kind = Kind::symbol;
  t.raw = std::move(text);
  return t;
}
// The value is the bare name, which write() puts between double quotes; raw is the bracketed form.
Token quoted(std::string name) {
  Token t;
  t.kind = Kind::quoted;
  t.raw = "[" + name + "]";
  t.value = std::move(name);
  return t;
}

// The index of the parenthesis that closes the one at `open`.
std::size_t closing(const std::vector<Token>& t, std::size_t open) {
  // In `( a ( b ) )` the bracket at 0 is closed at 5: the depth goes 1, 2, 1, 0. An unclosed
  // bracket gives t.size(), which a caller must test before it uses the result as a position.
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (is_sym(t[i], "(")) ++depth;
    if (is_sym(t[i], ")") && --depth == 0) return i;
  }
  return t.size();
}

// The SQLite type a CAST to the T-SQL type `base` becomes.
std::string cast_type(const std::string& base) {
  static constexpr std::array<std::string_view, 6> kInt = {"INT",     "BIGINT", "SMALLINT",
                                                           "TINYINT", "BIT",    "INTEGER"};
  static constexpr std::array<std::string_view, 3> kReal = {"FLOAT", "REAL", "DOUBLE"};
  static constexpr std::array<std::string_view, 4> kNum = {"DECIMAL", "NUMERIC", "MONEY",
                                                           "SMALLMONEY"};
  static constexpr std::array<std::string_view, 3> kBlob = {"VARBINARY", "BINARY", "IMAGE"};
  auto in = [&](const auto& list) {
    return std::find(list.begin(), list.end(), base) != list.end();
  };
  // conversions() asks here only about targets it does not hand to zv_cast, for example VARBINARY,
  // which gives BLOB, or NVARCHAR(MAX), which falls through to TEXT. A bracketed type arrives as
  // an empty base and is TEXT too.
  if (in(kInt)) return "INTEGER";
  if (in(kReal)) return "REAL";
  if (in(kNum)) return "NUMERIC";
  if (in(kBlob)) return "BLOB";
  return "TEXT";
}

// The CAST targets whose conversion the fake makes itself.
bool typed_cast(const std::string& base) {
  static constexpr std::array<std::string_view, 18> kTyped = {
      "INT",   "BIGINT",   "SMALLINT", "TINYINT",       "BIT",           "DECIMAL",
      "NUMERIC", "MONEY",  "SMALLMONEY", "FLOAT",       "REAL",          "DATE",
      "TIME",  "DATETIME", "DATETIME2", "SMALLDATETIME", "DATETIMEOFFSET", "UNIQUEIDENTIFIER"};
  // The base must be in capitals. Character types are missing here on purpose of the caller's own
  // test: conversions() sends them to zv_cast when they have a numeric length.
  return std::find(kTyped.begin(), kTyped.end(), base) != kTyped.end();
}

// Functions whose answer is text, so that a `+` beside them joins texts.
bool text_function(const Token& t) {
  static constexpr std::array<std::string_view, 14> kText = {
      "QUOTENAME", "SCHEMA_NAME", "OBJECT_NAME", "OBJECT_SCHEMA_NAME",
      "DB_NAME",   "TYPE_NAME",   "UPPER",       "LOWER",
      "LTRIM",     "RTRIM",       "SUBSTRING",   "REPLACE",
      "CONCAT",    "NULLIF"};
  return t.kind == Kind::word && std::find(kText.begin(), kText.end(), t.value) != kText.end();
}

// Holds one statement and rewrites it in place. Passes recognise constructs by neighbouring tokens
// and bracket depth, so positions taken before an insert or erase are valid only for tokens ahead
// of the change.
class Rewriter {
 public:
  Rewriter(std::vector<Token> t, const std::string& database) : t_(std::move(t)), db_(database) {}

  Translated run() {
    Translated out;
    // The passes below read t_[0] without a test of their own in places, as optional_words() does,
    // so an empty statement must leave here.
    if (t_.empty()) return out;
    // Must come before the rewrites: they write LIMIT, `||`, last_insert_rowid and ifnull
    // themselves, which this check would refuse as SQLite's own syntax.
    if (!server_syntax(out)) return out;
    optional_words();
    // Comes before the table passes, which expect the table's name as the single token t_[2]; with
    // `dbo.t` still whole they would find `dbo` there.
    names();
    create_table(out);
    if (out.error) return out;
    // Has to precede typed_checks(), which recognises an added column by the words ADD COLUMN.
    alter_table();
    typed_checks(out);
    globals();
    conversions();
    defaults();
    output_clause();
    if (!top_and_paging(out)) return out;
    concatenation();
    divisors();
    // Runs after concatenation(), because the call it writes begins with a text literal: `1.5 + x`
    // would otherwise look like a join of texts and become `||`.
    exact_literals();
    out.sql = write();
    return out;
  }

 private:
  // Whether the token at `i` is an operand of a comparison: SQLite compares
  // a number with a text as unequal unless a column's affinity converts it.
  bool compared(std::size_t i, std::size_t end) const {
    static constexpr std::string_view kOps[] = {"=", "<", ">", "<=", ">=", "<>", "!=", "!<", "!>"};
    const auto is_op = [&](std::size_t k) {
      if (k >= t_.size() || t_[k].kind != Kind::symbol) return false;
      for (std::string_view op : kOps)
        if (t_[k].raw == op) return true;
      return false;
    };
    // In `SET a = 1.5` the literal follows an `=` that compares nothing. This has to be settled
    // before the operator test below, which cannot tell the two uses apart.
    if (i > 0 && is_sym(t_[i - 1], "=") && assignment(i - 1)) return false;
    // WHEN is here for `CASE x WHEN 1.5`, where the value is compared with x although no operator
    // stands beside it.
    if (i > 0 && (is_op(i - 1) || is_word(t_[i - 1], "BETWEEN") || is_word(t_[i - 1], "WHEN")))
      return true;
    if (end < t_.size() && (is_op(end) || is_word(t_[end], "BETWEEN") || is_word(t_[end], "IN") ||
                            (is_word(t_[end], "NOT") && end + 1 < t_.size() &&
                             (is_word(t_[end + 1], "IN") || is_word(t_[end + 1], "BETWEEN")))))
      return true;
    // The upper bound of a BETWEEN follows its AND. For 2.5 in `x BETWEEN 1.5 AND 2.5` the walk
    // back passes 1.5 and meets BETWEEN; in `a = 1 AND 2.5 + b` it reaches the start without one,
    // or stops at another AND, OR, WHERE or bracket.
    if (i > 0 && is_word(t_[i - 1], "AND"))
      for (std::size_t k = i - 1; k-- > 0;) {
        if (is_word(t_[k], "BETWEEN")) return true;
        if (is_word(t_[k], "AND") || is_word(t_[k], "OR") || is_word(t_[k], "WHERE") ||
            is_sym(t_[k], "(") || is_sym(t_[k], ")"))
          break;
      }
    // A member of an IN list.
    int depth = 0;
    // Walks back to the nearest bracket still open at `i`, stepping over closed groups by depth.
    // In `x IN (1.5, 2.5)` that bracket follows IN, so 2.5 is a member; in `x IN (abs(2.5))` it
    // belongs to abs, so the answer is no.
    for (std::size_t k = i; k-- > 0;) {
      if (is_sym(t_[k], ")")) ++depth;
      if (is_sym(t_[k], "(") && depth-- == 0) return k > 0 && is_word(t_[k - 1], "IN");
    }
    return false;
  }

  // Whether the "=" at `eq` assigns (UPDATE's SET list, SET @v, DECLARE
  // @v type =, SELECT @v =) rather than compares.
  bool assignment(std::size_t eq) const {
    if (eq == 0) return false;
    if (t_[eq - 1].kind == Kind::variable) return true;
    int depth = 0;
    // The nearest clause word at the same depth decides. In `UPDATE t SET a = 1.5 WHERE b = 2.5`
    // the first sign meets SET and assigns, the second meets WHERE and compares. In `DECLARE @v
    // decimal(5,2) = 1.5` the type's brackets are stepped over before DECLARE is found.
    for (std::size_t k = eq; k-- > 0;) {
      if (is_sym(t_[k], ")")) ++depth;
      // An open bracket reached before a clause word means the sign stands inside an expression,
      // where it compares.
      if (is_sym(t_[k], "(") && depth-- == 0) return false;
      if (depth > 0) continue;
      if (is_word(t_[k], "SET")) return true;
      if (is_word(t_[k], "WHERE") || is_word(t_[k], "ON") || is_word(t_[k], "HAVING") ||
          is_word(t_[k], "WHEN") || is_word(t_[k], "SELECT") || is_word(t_[k], "AND") ||
          is_word(t_[k], "OR") || is_word(t_[k], "IF") || is_word(t_[k], "WHILE"))
        return false;
      if (is_word(t_[k], "DECLARE")) return true;
    }
    return false;
  }

  // A number literal with a fraction, or too large for a 64-bit integer, is
  // an exact numeric(p,s) to the server; SQLite would read it as a double.
  // It goes as its text through zv_cast, which types it; a leading minus
  // that is no subtraction is part of it.
  void exact_literals() {
    // Definitions are left alone as a whole, so the numbers in `decimal(10,2)` and in a DEFAULT
    // stay as they were typed.
    if (t_.empty() || is_word(t_[0], "CREATE") || is_word(t_[0], "ALTER")) return;
    // Words after which a minus is a sign: `SELECT -1.5` is one negative literal, while in `a -
    // 1.5` the word before the minus is not listed and the minus subtracts.
    static constexpr std::string_view kBeforeValue[] = {
        "SELECT", "THEN",    "ELSE",   "WHEN", "AND", "OR",     "NOT", "WHERE", "RETURN", "PRINT",
        "IN",     "BETWEEN", "HAVING", "ON",   "SET", "VALUES", "BY",  "IS",    "CASE"};
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (t_[i].kind != Kind::number) continue;
      const std::string& raw = t_[i].raw;
      if (raw.find_first_of("eE") != std::string::npos) continue;  // a float
      const std::size_t dot = raw.find('.');
      std::string whole = raw.substr(0, dot);
      const std::string fraction = dot == std::string::npos ? "" : raw.substr(dot + 1);
      // The tokenizer reads digits and dots freely, so `1.2.3` arrives as one number. Its fraction
      // would be `2.3`, which is not all digits, and it is passed over.
      if (!std::all_of(whole.begin(), whole.end(), ::isdigit) ||
          !std::all_of(fraction.begin(), fraction.end(), ::isdigit))
        continue;
      // Leading zeros do not count towards the precision. When there is no other digit the search
      // gives npos, and the minimum makes the erase take the whole string, so `0.5` leaves an
      // empty whole part.
      whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
      // Two digit strings of equal length compare as their numbers do, so 9223372036854775807 is
      // kept and 9223372036854775808 goes on to be cast as decimal(19,0).
      if (dot == std::string::npos &&
          (whole.size() < 19 || (whole.size() == 19 && whole <= "9223372036854775807")))
        continue;  // an integer SQLite keeps exactly
      const std::size_t scale = fraction.size();
      // `12.50` has precision 4 and scale 2, since trailing zeros count. `0.` has no digits left,
      // and the minimum of 1 keeps its type valid as decimal(1,0).
      const std::size_t precision = std::max<std::size_t>(whole.size() + scale, 1);
      // 38 digits is the most a numeric type of the server can hold; a longer literal stays as
      // typed.
      if (precision > 38) continue;
      if (i > 0 && is_word(t_[i - 1], "TOP")) continue;
      // A minus that starts an operand, not one that subtracts.
      std::size_t from = i;
      std::string sign;
      if (i > 0 && is_sym(t_[i - 1], "-")) {
        // A minus starts an operand at the beginning of the statement, after a symbol other than
        // `)`, or after one of the words above. After `)` it subtracts, as in `(a) - 1.5`.
        const bool operand_start =
            i == 1 || (t_[i - 2].kind == Kind::symbol && !is_sym(t_[i - 2], ")")) ||
            std::any_of(std::begin(kBeforeValue), std::end(kBeforeValue),
                        [&](std::string_view w) { return is_word(t_[i - 2], w); });
        if (operand_start) from = i - 1, sign = "-";
      }
      // Tested from the sign, not from the digits, so that in `x = -1.5` the neighbour looked at
      // is the `=`. A compared literal stays a plain number.
      if (compared(from, i + 1)) continue;
      Token value;
      value.kind = Kind::text;
      // The text is given a digit before its point and takes in the sign: `-.5` becomes `-0.5`.
      value.value = sign + (raw.front() == '.' ? "0" + raw : raw);
      Token decl;
      decl.kind = Kind::text;
      decl.value = "decimal(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
      Token source;
      source.kind = Kind::text;
      source.value = "numeric";
      // So `-12.50` becomes zv_cast('-12.50', 'decimal(4,2)', 'numeric'): the value, the type it
      // is to have and the type it comes from.
      const std::vector<Token> call = {word("zv_cast"), sym("("), value,   sym(","), decl,
                                       sym(","),        source,   sym(")")};
      t_.erase(t_.begin() + static_cast<long>(from), t_.begin() + static_cast<long>(i + 1));
      t_.insert(t_.begin() + static_cast<long>(from), call.begin(), call.end());
      // Stops on the call's closing bracket, so the loop goes on with the first token after the
      // replacement.
      i = from + call.size() - 1;
    }
  }

  // What SQLite would run but the server's parser refuses: LIMIT, the `||`
  // operator and SQLite's own functions.
  bool server_syntax(Translated& out) const {
    for (std::size_t i = 0; i < t_.size(); ++i) {
      const Token& x = t_[i];
      // The tokenizer takes both bars as one symbol, but the message names a single one.
      if (is_sym(x, "||")) {
        out.error = 102;
        out.message = "Incorrect syntax near '|'.";
        return false;
      }
      // After a dot the word is part of a path, such as a column `t.limit`, and neither check
      // below applies to it.
      const bool after_dot = i > 0 && is_sym(t_[i - 1], ".");
      // A number, variable or bracket has to follow, so that a column or alias that happens to be
      // called limit is let through.
      if (is_word(x, "LIMIT") && !after_dot && i + 1 < t_.size() &&
          (t_[i + 1].kind == Kind::number || t_[i + 1].kind == Kind::variable ||
           is_sym(t_[i + 1], "("))) {
        // LIMIT is no keyword of T-SQL: after a name it reads as an alias and
        // the parser stops at what follows; inside ORDER BY at LIMIT itself.
        bool in_order_by = false;
        // Looks back for ORDER BY, giving up at the FROM, SELECT or WHERE that would come before
        // it.
        for (std::size_t k = i; k-- > 1;)
          if (is_word(t_[k - 1], "ORDER") && is_word(t_[k], "BY")) {
            in_order_by = true;
            break;
          } else if (is_word(t_[k], "FROM") || is_word(t_[k], "SELECT") ||
                     is_word(t_[k], "WHERE")) {
            break;
          }
        // `FROM t LIMIT 5` is refused near '5', because LIMIT reads as the alias of t. `ORDER BY n
        // LIMIT 5` is refused near 'LIMIT'.
        const bool alias = !in_order_by && i > 0 && is_name(t_[i - 1]);
        out.error = 102;
        out.message = "Incorrect syntax near '" + (alias ? t_[i + 1].raw : x.raw) + "'.";
        return false;
      }
      // Needs the bracket of a call, so a column named length passes; a quoted name is not tested
      // at all.
      if (x.kind == Kind::word && !after_dot && i + 1 < t_.size() && is_sym(t_[i + 1], "(") &&
          sqlite_only_function(x.value)) {
        out.error = 195;
        out.message = "'" + x.raw + "' is not a recognized built-in function name.";
        return false;
      }
    }
    return true;
  }

  // Functions SQLite has and T-SQL does not (T-SQL's own names that SQLite
  // shares, such as ABS or REPLACE, are not here).
  static bool sqlite_only_function(const std::string& name) {
    static constexpr std::array<std::string_view, 24> kSqlite = {
        "CHANGES",   "GLOB",       "GROUP_CONCAT",  "HEX",
        "IFNULL",    "INSTR",      "JULIANDAY",     "LAST_INSERT_ROWID",
        "LENGTH",    "LIKELIHOOD", "LIKELY",        "LOAD_EXTENSION",
        "PRINTF",    "QUOTE",      "RANDOMBLOB",    "STRFTIME",
        "SUBSTR",    "TOTAL",      "TOTAL_CHANGES", "TYPEOF",
        "UNIXEPOCH", "UNLIKELY",   "ZEROBLOB",      "JSON_EXTRACT"};
    // The name comes in capitals. The first test matches a prefix, which covers names such as
    // SQLITE_VERSION without listing them.
    return name.rfind("SQLITE_", 0) == 0 ||
           std::find(kSqlite.begin(), kSqlite.end(), name) != kSqlite.end();
  }

  // dbo.t, db.dbo.t and db..t lose their qualifiers (one schema lives in each
  // SQLite file); sys.x and INFORMATION_SCHEMA.x name the emulated views.
  void names() {
    std::vector<Token> out;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      auto dot = [&](std::size_t k) { return k < t_.size() && is_sym(t_[k], "."); };
      auto name_at = [&](std::size_t k) { return k < t_.size() && is_name(t_[k]); };
      if (name_at(i) && dot(i + 1)) {
        const std::string first = lower(name_of(t_[i]));
        // db.schema.name or db..name
        std::size_t at = i;
        // A leading database name is dropped only when it is this database's, compared without
        // case, and followed by `..` or by a schema and a name.
        if (dot(i + 1) && (dot(i + 2) || (name_at(i + 2) && dot(i + 3) && name_at(i + 4))) &&
            first == lower(db_)) {
          // `at` moves to the schema in `db.dbo.t`, two tokens on. In `db..t` there is no schema
          // and it moves three tokens on, to the table itself, which is then written alone.
          at = dot(i + 2) ? i + 3 : i + 2;
          if (at == i + 3) {
            out.push_back(t_[at]);
            i = at;
            continue;
          }
        }
        const std::string schema = lower(name_of(t_[at]));
        // A dot just written means that this name is in the middle of a path. In `other.dbo.t`,
        // with `other` not this database, `dbo` is therefore kept and the path stays whole.
        if (name_at(at + 2) && (out.empty() || !is_sym(out.back(), "."))) {
          if (schema == "dbo") {
            // The loop resumes after the name, so in `dbo.t.id` the rest follows unchanged and
            // gives `t.id`.
            out.push_back(t_[at + 2]);
            i = at + 2;
            continue;
          }
          if (schema == "sys" || schema == "information_schema") {
            const std::string view = schema == "sys"
                                         ? "sys." + lower(name_of(t_[at + 2]))
                                         : "INFORMATION_SCHEMA." + upper(name_of(t_[at + 2]));
            // The whole path becomes one quoted name, dot included: `sys.Tables` gives
            // "sys.tables". conversions() relies on this kind of token to find the function of an
            // OUTER APPLY.
            out.push_back(quoted(view));
            i = at + 2;
            continue;
          }
        }
      }
      out.push_back(t_[i]);
    }
    t_ = std::move(out);
  }

  // IDENTITY(s,i) becomes SQLite's rowid key (recorded, so that the catalog
  // shows the declared type); (MAX) a length of -1; CLUSTERED words go.
  void create_table(Translated& out) {
    if (t_.size() < 3 || !is_word(t_[0], "CREATE") || !is_word(t_[1], "TABLE")) return;
    const std::string table = name_of(t_[2]);
    bool has_key = false;
    for (const Token& x : t_) has_key = has_key || is_word(x, "PRIMARY");
    std::vector<Token> o;
    // The position in `o` of the current column's name. It is set while the opening bracket or
    // comma is still to be pushed, hence the plus one, and only at depth 1, so the comma of
    // `decimal(10,2)` starts no column.
    std::size_t column_start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      const Token& x = t_[i];
      if (is_sym(x, "(") && ++depth == 1) column_start = o.size() + 1;
      if (is_sym(x, ")")) --depth;
      if (is_sym(x, ",") && depth == 1) column_start = o.size() + 1;
      if (is_word(x, "CLUSTERED") || is_word(x, "NONCLUSTERED")) continue;
      // [name] [int]: a type in brackets is the type's name.
      if (depth == 1 && x.kind == Kind::quoted && column_start > 0 &&
          o.size() == column_start + 1) {
        // The size of `o` shows that exactly the column's name has been written, so this token is
        // its type. It is made a word because the later passes look for a type of that kind.
        o.push_back(word(x.value));
        continue;
      }
      if (is_sym(x, "(") && i + 2 < t_.size() && is_word(t_[i + 1], "MAX") &&
          is_sym(t_[i + 2], ")")) {
        o.push_back(x);
        Token n;
        n.kind = Kind::number;
        n.raw = "-1";
        o.push_back(n);
        o.push_back(t_[i + 2]);
        // The opening bracket was counted above, but its closing one is pushed here and skipped by
        // the loop, so the depth is put back by hand.
        --depth;
        i += 2;
        continue;
      }
      if (is_word(x, "IDENTITY")) {
        Translated::Identity id;
        id.table = table;
        std::size_t end = i;
        // `IDENTITY(100,5)` gives seed 100 and step 5. Without brackets the record keeps its
        // default seed and step, and only the one word is skipped.
        if (i + 1 < t_.size() && is_sym(t_[i + 1], "(")) {
          end = closing(t_, i + 1);
          std::vector<long long> args;
          for (std::size_t k = i + 2; k < end; ++k)
            if (t_[k].kind == Kind::number) args.push_back(std::stoll(t_[k].raw));
          if (args.size() >= 1) id.seed = args[0];
          if (args.size() >= 2) id.step = args[1];
        }
        // o[column_start] is the column's name, then its type.
        if (column_start + 1 < o.size()) {
          id.column = name_of(o[column_start]);
          // The type as written is kept for the record before it is replaced: SQLite makes a
          // column its rowid only when the type is exactly INTEGER. `id BIGINT IDENTITY(1,1)` is
          // recorded as bigint and written as `id INTEGER PRIMARY KEY`.
          for (std::size_t k = column_start + 1; k < o.size(); ++k) id.type += o[k].raw;
          id.type = lower(id.type);
          o.resize(column_start + 1);
          o.push_back(word("INTEGER"));
          // A table takes one primary key, so the words are added only where the statement
          // declares none.
          if (!has_key) {
            o.push_back(word("PRIMARY"));
            o.push_back(word("KEY"));
          }
          out.identities.push_back(id);
        }
        i = end;
        continue;
      }
      // Matched only as the last two tokens of the statement, which leaves clauses such as ON
      // DELETE CASCADE alone.
      if (is_word(x, "ON") && i + 1 < t_.size() &&
          (is_word(t_[i + 1], "PRIMARY") || t_[i + 1].kind == Kind::quoted) && i + 2 == t_.size())
        break;  // a filegroup
      o.push_back(x);
    }
    t_ = std::move(o);
    // Works on the finished tokens: with CLUSTERED gone, the bracket of a key's column list
    // follows KEY directly, as that pass expects.
    key_columns_not_null();
  }

  // The definitions in the parentheses that open at `open`, between their
  // top-level commas: each one's first token and the one after its last.
  std::vector<std::pair<std::size_t, std::size_t>> definitions(std::size_t open) const {
    const std::size_t close = closing(t_, open);
    std::vector<std::pair<std::size_t, std::size_t>> defs;
    int depth = 0;
    std::size_t from = open + 1;
    for (std::size_t k = open + 1; k <= close && k < t_.size(); ++k) {
      if (is_sym(t_[k], "(")) ++depth;
      if (is_sym(t_[k], ")") && k != close) --depth;
      // For `(a INT, b DECIMAL(5,2))` the pairs cover `a INT` and `b DECIMAL(5,2)`: the inner
      // comma is at depth 1 and splits nothing. The second position is that of the comma or
      // closing bracket, which makes it the place to insert at the end of a definition.
      if ((depth == 0 && is_sym(t_[k], ",")) || k == close) {
        defs.emplace_back(from, k);
        from = k + 1;
      }
    }
    return defs;
  }

  // A key's columns never hold NULL on the server; SQLite's keys (other than
  // a rowid) would let one in. Text columns take a case-blind collation.
  void key_columns_not_null() {
    std::size_t open = 0;
    while (open < t_.size() && !is_sym(t_[open], "(")) ++open;
    if (open >= t_.size()) return;
    const auto defs = definitions(open);
    // The columns named by a table-level PRIMARY KEY (a, b), in lower case. They are gathered
    // first because the list usually stands after the columns it names.
    std::vector<std::string> keyed;
    for (const auto& [a, b] : defs) {
      const bool constraint = is_word(t_[a], "CONSTRAINT") || is_word(t_[a], "PRIMARY");
      if (!constraint) continue;
      for (std::size_t k = a; k + 1 < b; ++k)
        if (is_word(t_[k], "PRIMARY") && is_word(t_[k + 1], "KEY") && k + 2 < b &&
            is_sym(t_[k + 2], "("))
          for (std::size_t m = k + 3; m < b && !is_sym(t_[m], ")"); ++m)
            if (is_name(t_[m])) keyed.push_back(lower(name_of(t_[m])));
    }
    // From the last definition back, so that the positions hold.
    for (auto it = defs.rbegin(); it != defs.rend(); ++it) {
      const auto [a, b] = *it;
      if (a >= b || is_word(t_[a], "CONSTRAINT") || is_word(t_[a], "PRIMARY") ||
          is_word(t_[a], "UNIQUE") || is_word(t_[a], "FOREIGN") || is_word(t_[a], "CHECK"))
        continue;
      bool key = std::find(keyed.begin(), keyed.end(), lower(name_of(t_[a]))) != keyed.end();
      bool not_null = false;
      // A key may also be declared on the column itself. The same walk notes a NOT NULL already
      // there, which must not be added twice.
      for (std::size_t k = a; k + 1 < b; ++k) {
        key = key || (is_word(t_[k], "PRIMARY") && is_word(t_[k + 1], "KEY"));
        not_null = not_null || (is_word(t_[k], "NOT") && is_word(t_[k + 1], "NULL"));
      }
      if (key && !not_null)
        t_.insert(t_.begin() + static_cast<long>(b), {word("NOT"), word("NULL")});
      // Texts compare without case, as under the server's default collation.
      static constexpr std::array<std::string_view, 7> kTexts = {
          "CHAR", "VARCHAR", "NCHAR", "NVARCHAR", "TEXT", "NTEXT", "SYSNAME"};
      const bool text = a + 1 < b && t_[a + 1].kind == Kind::word &&
                        std::find(kTexts.begin(), kTexts.end(), t_[a + 1].value) != kTexts.end();
      bool collated = false;
      for (std::size_t k = a; k < b; ++k) collated = collated || is_word(t_[k], "COLLATE");
      // Inserted at the same place as NOT NULL above, so it lands before it: `code VARCHAR(10)
      // COLLATE NOCASE NOT NULL`. A column with a collation of its own keeps it, and conversions()
      // maps its name.
      if (text && !collated)
        t_.insert(t_.begin() + static_cast<long>(b), {word("COLLATE"), word("NOCASE")});
    }
  }

  // Each typed column of a new table, or the one an ALTER adds, gets a check
  // that converts its value as the server's assignment would (zv_fit refuses
  // what does not convert or does not fit), so that a table never holds what
  // its reads could not send.
  void typed_checks(const Translated& out) {
    const bool create = t_.size() > 3 && is_word(t_[0], "CREATE") && is_word(t_[1], "TABLE");
    // After alter_table() the tokens are ALTER TABLE t ADD COLUMN c type, so the definition starts
    // at 5 and at least seven tokens are needed.
    const bool add = t_.size() > 6 && is_word(t_[0], "ALTER") && is_word(t_[1], "TABLE") &&
                     is_word(t_[3], "ADD") && is_word(t_[4], "COLUMN");
    if (!create && !add) return;
    const std::string table = name_of(t_[2]);
    std::vector<std::pair<std::size_t, std::size_t>> defs;
    if (create) {
      std::size_t open = 0;
      while (open < t_.size() && !is_sym(t_[open], "(")) ++open;
      if (open >= t_.size() || (open + 1 < t_.size() && is_word(t_[open + 1], "SELECT"))) return;
      defs = definitions(open);
    } else {
      defs.emplace_back(5, t_.size());
    }
    // Goes from the last definition to the first, so that an insert does not move those still to
    // be done.
    for (auto it = defs.rbegin(); it != defs.rend(); ++it) {
      const auto [a, b] = *it;
      // A column needs a name and a type that is a word; anything shorter or of another form gets
      // no check.
      if (a + 1 >= b || !is_name(t_[a]) || t_[a + 1].kind != Kind::word) continue;
      static constexpr std::array<std::string_view, 6> kNotColumns = {
          "CONSTRAINT", "PRIMARY", "UNIQUE", "FOREIGN", "CHECK", "INDEX"};
      if (t_[a].kind == Kind::word &&
          std::find(kNotColumns.begin(), kNotColumns.end(), t_[a].value) != kNotColumns.end())
        continue;
      if (is_word(t_[a + 1], "AS")) continue;  // a computed column
      const std::string column = name_of(t_[a]);
      const bool identity = std::any_of(
          out.identities.begin(), out.identities.end(),
          [&](const Translated::Identity& id) { return lower(id.column) == lower(column); });
      // create_table() has turned this column into SQLite's integer key, and its declared type
      // lives in the identity record instead.
      if (identity) continue;
      // Joins the type and its arguments without spaces, so `DECIMAL ( 10 , 2 )` becomes
      // DECIMAL(10,2). It is taken before the marker goes in, so zv_fit gets the type as declared.
      std::string decl = t_[a + 1].raw;
      if (a + 2 < b && is_sym(t_[a + 2], "(")) {
        const std::size_t end = closing(t_, a + 2);
        for (std::size_t k = a + 2; k <= end && k < b; ++k) decl += t_[k].raw;
      }
      Token decl_text;
      decl_text.kind = Kind::text;
      decl_text.value = decl;
      Token table_text;
      table_text.kind = Kind::text;
      table_text.value = table;
      Token column_text;
      column_text.kind = Kind::text;
      column_text.value = column;
      // A column `price DECIMAL(10,2)` of table t gets CHECK (zv_fit("price", 'DECIMAL(10,2)',
      // 't', 'price')). The first argument is quoted as a name and so reads the value; the others
      // are texts.
      const std::vector<Token> check = {word("CHECK"),  sym("("), word("zv_fit"), sym("("),
                                        quoted(column), sym(","), decl_text,      sym(","),
                                        table_text,     sym(","), column_text,    sym(")"),
                                        sym(")")};
      t_.insert(t_.begin() + static_cast<long>(b), check.begin(), check.end());
      // Exact numbers are kept as their text (SQLite's numeric affinity would
      // make them doubles) and compared as numbers; the catalog reads the
      // declared type without the marker.
      const std::string base = parse_declared_type(decl).base;
      if (base == "decimal" || base == "numeric" || base == "money" || base == "smallmoney") {
        const std::vector<Token> collate = {word("COLLATE"), word("zv_number")};
        // The collation goes in at the end of the definition, before the check, and the marker
        // after the type's name. The later position must be changed first, or `b` would no longer
        // point there.
        t_.insert(t_.begin() + static_cast<long>(b), collate.begin(), collate.end());
        t_.insert(t_.begin() + static_cast<long>(a + 2), word(std::string(kExactMarker)));
      }
    }
  }

  // DEFAULT GETDATE(): SQLite takes a call as a default only in parentheses.
  void defaults() {
    if (t_.empty() || !(is_word(t_[0], "CREATE") || is_word(t_[0], "ALTER"))) return;
    for (std::size_t i = 0; i + 2 < t_.size(); ++i) {
      // Matches only a word followed by a bracket, so a literal default, or one already in
      // brackets, is left as it is. After the insert below DEFAULT is followed by `(`, so a call
      // is not wrapped twice.
      if (!is_word(t_[i], "DEFAULT") || t_[i + 1].kind != Kind::word || !is_sym(t_[i + 2], "("))
        continue;
      const std::size_t end = closing(t_, i + 2);
      if (end >= t_.size()) return;
      // The closing bracket goes in first: it lies further on, so `i` still holds for the opening
      // one. DEFAULT GETDATE() becomes DEFAULT (GETDATE()).
      t_.insert(t_.begin() + static_cast<long>(end) + 1, sym(")"));
      t_.insert(t_.begin() + static_cast<long>(i) + 1, sym("("));
    }
  }

  // INSERT ... OUTPUT inserted.id VALUES ... -> RETURNING id at the end (an
  // UPDATE's deleted.x gives the new value there).
  void output_clause() {
    if (t_.empty() ||
        !(is_word(t_[0], "INSERT") || is_word(t_[0], "UPDATE") || is_word(t_[0], "DELETE")))
      return;
    int depth = 0;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (is_sym(t_[i], "(")) ++depth;
      if (is_sym(t_[i], ")")) --depth;
      // Depth 0 keeps the search out of brackets, such as the column list or a subquery.
      if (depth != 0 || !is_word(t_[i], "OUTPUT")) continue;
      std::size_t end = i + 1;
      int inner = 0;
      std::vector<Token> cols;
      for (; end < t_.size(); ++end) {
        const Token& x = t_[end];
        if (is_sym(x, "(")) ++inner;
        if (is_sym(x, ")")) --inner;
        // The output list has no closing mark of its own; it ends at the first word, outside
        // brackets, that begins the next clause.
        if (inner == 0 && (is_word(x, "VALUES") || is_word(x, "SELECT") || is_word(x, "DEFAULT") ||
                           is_word(x, "WHERE") || is_word(x, "FROM") || is_word(x, "INTO")))
          break;
        // inserted.x / deleted.x: the row's own column.
        if ((is_word(x, "INSERTED") || is_word(x, "DELETED")) && end + 1 < t_.size() &&
            is_sym(t_[end + 1], ".")) {
          // Skips the word here and its dot through the loop's own step, leaving the column name
          // to be collected.
          ++end;
          continue;
        }
        cols.push_back(x);
      }
      // The list is cut out and added at the very end, where SQLite wants it: `INSERT INTO t(n)
      // OUTPUT inserted.id VALUES (1)` becomes `INSERT INTO t(n) VALUES (1) RETURNING id`.
      t_.erase(t_.begin() + static_cast<long>(i), t_.begin() + static_cast<long>(end));
      t_.push_back(word("RETURNING"));
      t_.insert(t_.end(), cols.begin(), cols.end());
      return;
    }
  }

  // INSERT t ... and DELETE t WHERE ...: INTO and FROM are optional in
  // T-SQL, also after the CTEs of a WITH.
  void optional_words() {
    std::size_t at = 0;
    if (is_word(t_[0], "WITH")) {
      int depth = 0;
      // Finds the verb the CTEs are for. Their bodies are in brackets, so a SELECT inside one is
      // at a greater depth and is not taken. With no verb found, `at` reaches the end and the test
      // below returns.
      for (at = 1; at < t_.size(); ++at) {
        if (is_sym(t_[at], "(")) ++depth;
        if (is_sym(t_[at], ")")) --depth;
        if (depth == 0 && (is_word(t_[at], "INSERT") || is_word(t_[at], "DELETE") ||
                           is_word(t_[at], "UPDATE") || is_word(t_[at], "SELECT")))
          break;
      }
    }
    if (at + 1 >= t_.size()) return;
    const Token& next = t_[at + 1];
    // TOP is no table name: in `DELETE TOP (5) FROM t` nothing may be put before it.
    const bool name = next.kind == Kind::quoted || (next.kind == Kind::word && !is_word(next, "TOP"));
    if (is_word(t_[at], "INSERT") && name && !is_word(next, "INTO"))
      t_.insert(t_.begin() + static_cast<long>(at) + 1, word("INTO"));
    else if (is_word(t_[at], "DELETE") && name && !is_word(next, "FROM"))
      t_.insert(t_.begin() + static_cast<long>(at) + 1, word("FROM"));
  }

  // The right operand of / and %: the server refuses a zero there (8134)
  // where SQLite answers NULL, so each goes through zv_divisor.
  void divisors() {
    for (std::size_t i = 0; i + 1 < t_.size(); ++i) {
      if (!is_sym(t_[i], "/") && !is_sym(t_[i], "%")) continue;
      std::size_t end = i + 1;
      // Signs before the operand belong to it: `a / -b` becomes `a / zv_divisor(-b)`.
      while (end < t_.size() && (is_sym(t_[end], "-") || is_sym(t_[end], "+") || is_sym(t_[end], "~")))
        ++end;
      if (end >= t_.size()) return;
      // The operand is a bracketed group, a name with its dotted parts, or a call with its
      // arguments. `a / t.n` gives zv_divisor(t.n), and `a / f(x)` takes in the whole call.
      if (is_sym(t_[end], "(")) {
        end = closing(t_, end);
      } else {
        while (end + 2 < t_.size() && is_sym(t_[end + 1], ".")) end += 2;
        if (end + 1 < t_.size() && t_[end].kind == Kind::word && is_sym(t_[end + 1], "("))
          end = closing(t_, end + 1);
      }
      if (end >= t_.size()) return;
      // Inserted from the back, so that the positions before it still hold. In `a / b / c` the
      // search goes on after the first wrapped operand, and both b and c are wrapped.
      t_.insert(t_.begin() + static_cast<long>(end) + 1, sym(")"));
      t_.insert(t_.begin() + static_cast<long>(i) + 1, sym("("));
      t_.insert(t_.begin() + static_cast<long>(i) + 1, word("zv_divisor"));
      i = end + 2;
    }
  }

  // ALTER TABLE t ADD c type -> ADD COLUMN.
  void alter_table() {
    if (t_.size() < 5 || !is_word(t_[0], "ALTER") || !is_word(t_[1], "TABLE")) return;
    // ADD is at 3 only because names() has reduced the table to one token. Constraints are not
    // columns and keep their plain ADD.
    if (is_word(t_[3], "ADD") && !is_word(t_[4], "COLUMN") && !is_word(t_[4], "CONSTRAINT") &&
        !is_word(t_[4], "PRIMARY") && !is_word(t_[4], "FOREIGN"))
      t_.insert(t_.begin() + 4, word("COLUMN"));
  }

  void globals() {
    std::vector<Token> out;
    for (const Token& x : t_) {
      if (x.kind != Kind::global) {
        out.push_back(x);
        continue;
      }
      // The value is the name in capitals without its `@@`. @@IDENTITY has a counterpart in
      // SQLite; another one, such as @@ROWCOUNT, becomes zv_global('ROWCOUNT').
      if (x.value == "IDENTITY") {
        out.insert(out.end(), {word("last_insert_rowid"), sym("("), sym(")")});
        continue;
      }
      Token arg;
      arg.kind = Kind::text;
      arg.value = x.value;
      out.insert(out.end(), {word("zv_global"), sym("("), arg, sym(")")});
    }
    t_ = std::move(out);
  }

  // CONVERT(type, e) -> CAST(e AS type); CAST types mapped; COLLATE names;
  // table hints and a few names. A case-sensitive collation still pads with
  // spaces, as SQLite's RTRIM does.
  void conversions() {
    // A loop of its own before the CAST one, so that what was a CONVERT then gets the same
    // treatment as a CAST.
    for (std::size_t i = 0; i < t_.size(); ++i) {
      Token& x = t_[i];
      if (is_word(x, "CONVERT") && i + 1 < t_.size() && is_sym(t_[i + 1], "(")) {
        const std::size_t end = closing(t_, i + 1);
        std::size_t comma = end;
        int depth = 0;
        std::vector<std::size_t> commas;
        // Only commas outside inner brackets separate the arguments, so the one in
        // `CONVERT(DECIMAL(10,2), x)` does not end the type.
        for (std::size_t k = i + 2; k < end; ++k) {
          if (is_sym(t_[k], "(")) ++depth;
          if (is_sym(t_[k], ")")) --depth;
          if (depth == 0 && is_sym(t_[k], ",")) commas.push_back(k);
        }
        if (commas.empty()) continue;
        comma = commas[0];
        // A third argument, the style, is not carried over: `CONVERT(VARCHAR(10), d, 120)` becomes
        // `CAST(d AS VARCHAR(10))`.
        const std::size_t expr_end = commas.size() > 1 ? commas[1] : end;
        std::vector<Token> type(t_.begin() + static_cast<long>(i + 2),
                                t_.begin() + static_cast<long>(comma));
        std::vector<Token> expr(t_.begin() + static_cast<long>(comma + 1),
                                t_.begin() + static_cast<long>(expr_end));
        std::vector<Token> repl = {word("CAST"), sym("(")};
        repl.insert(repl.end(), expr.begin(), expr.end());
        repl.push_back(word("AS"));
        repl.insert(repl.end(), type.begin(), type.end());
        repl.push_back(sym(")"));
        t_.erase(t_.begin() + static_cast<long>(i), t_.begin() + static_cast<long>(end + 1));
        // `i` stays on the new CAST, so the loop walks on into its expression and finds a CONVERT
        // nested there.
        t_.insert(t_.begin() + static_cast<long>(i), repl.begin(), repl.end());
      }
    }
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (is_word(t_[i], "CAST") && i + 1 < t_.size() && is_sym(t_[i + 1], "(")) {
        const std::size_t end = closing(t_, i + 1);
        int depth = 0;
        for (std::size_t k = i + 2; k < end; ++k) {
          if (is_sym(t_[k], "(")) ++depth;
          if (is_sym(t_[k], ")")) --depth;
          // Depth 0 picks the AS of this CAST. In `CAST(CAST(a AS INT) AS BIGINT)` the inner one
          // is at depth 1 and is handled when the loop gets to it.
          if (depth == 0 && is_word(t_[k], "AS") && k + 1 < end) {
            const std::string base = t_[k + 1].kind == Kind::word ? t_[k + 1].value : "";
            // Typed targets convert as the server does (zv_cast refuses what
            // it refuses); SQLite's CAST would make 'abc' 0 and '12.5' 12.
            // A character type of a given length cuts the text to it.
            const bool sized_text = (base == "VARCHAR" || base == "CHAR" || base == "NVARCHAR" ||
                                     base == "NCHAR") &&
                                    k + 3 < end && is_sym(t_[k + 2], "(") &&
                                    t_[k + 3].kind == Kind::number;
            if (typed_cast(base) || sized_text) {
              Token decl;
              decl.kind = Kind::text;
              for (std::size_t m = k + 1; m < end; ++m) decl.value += t_[m].raw;
              Token source;
              source.kind = Kind::text;
              // True when the operand is a single text literal without the N prefix: exactly one
              // token stands between the bracket and AS. Any other operand is passed as nvarchar.
              const bool plain_literal =
                  k == i + 3 && t_[i + 2].kind == Kind::text && !t_[i + 2].unicode;
              source.value = plain_literal ? "varchar" : "nvarchar";
              std::vector<Token> expr(t_.begin() + static_cast<long>(i + 2),
                                      t_.begin() + static_cast<long>(k));
              // `CAST('12' AS INT)` becomes zv_cast('12', 'INT', 'varchar'). The expression's
              // tokens are kept after `i`, so casts inside it are still converted.
              std::vector<Token> repl = {word("zv_cast"), sym("(")};
              repl.insert(repl.end(), expr.begin(), expr.end());
              repl.insert(repl.end(), {sym(","), decl, sym(","), source, sym(")")});
              t_.erase(t_.begin() + static_cast<long>(i), t_.begin() + static_cast<long>(end + 1));
              t_.insert(t_.begin() + static_cast<long>(i), repl.begin(), repl.end());
              break;
            }
            // SQLite's own CAST serves here, and only the type is exchanged: `CAST(x AS
            // VARBINARY(8))` becomes `CAST(x AS BLOB)`.
            t_.erase(t_.begin() + static_cast<long>(k + 1), t_.begin() + static_cast<long>(end));
            t_.insert(t_.begin() + static_cast<long>(k + 1), word(cast_type(base)));
            break;
          }
        }
      }
      // Latin1_General_CS_AS contains _CS and becomes RTRIM; Latin1_General_CI_AS becomes NOCASE.
      // ZV_NUMBER is excepted because typed_checks() wrote it, and exchanging it would lose the
      // numeric order of exact columns.
      if (is_word(t_[i], "COLLATE") && i + 1 < t_.size() && !is_word(t_[i + 1], "ZV_NUMBER")) {
        t_[i + 1] = word(t_[i + 1].value.find("_BIN") != std::string::npos ||
                                 t_[i + 1].value.find("_CS") != std::string::npos
                             ? "RTRIM"
                             : "NOCASE");
      }
      if (is_word(t_[i], "WITH") && i + 2 < t_.size() && is_sym(t_[i + 1], "(") &&
          (is_word(t_[i + 2], "NOLOCK") || is_word(t_[i + 2], "READPAST") ||
           is_word(t_[i + 2], "UPDLOCK") || is_word(t_[i + 2], "ROWLOCK") ||
           is_word(t_[i + 2], "HOLDLOCK"))) {
        const std::size_t end = closing(t_, i + 1);
        t_.erase(t_.begin() + static_cast<long>(i), t_.begin() + static_cast<long>(end + 1));
        // Steps back so that the loop's increment lands on the token that moved into the hint's
        // place.
        --i;
        continue;
      }
      // DATEDIFF(millisecond, ...): the date part is a word, passed on as text.
      if ((is_word(t_[i], "DATEDIFF") || is_word(t_[i], "DATEDIFF_BIG") ||
           is_word(t_[i], "DATEADD") || is_word(t_[i], "DATEPART")) &&
          i + 3 < t_.size() && is_sym(t_[i + 1], "(") && t_[i + 2].kind == Kind::word &&
          is_sym(t_[i + 3], ",")) {
        // As a bare word SQLite would take the date part for a column name. `DATEDIFF(Day, a, b)`
        // becomes `DATEDIFF('day', a, b)`.
        Token part;
        part.kind = Kind::text;
        part.value = lower(t_[i + 2].raw);
        part.raw = "'" + part.value + "'";
        t_[i + 2] = part;
      }
      if (is_word(t_[i], "COUNT_BIG")) t_[i] = word("count");
      if (is_word(t_[i], "LEN")) t_[i] = word("zv_len");
      if (is_word(t_[i], "ISNULL")) t_[i] = word("ifnull");
      if (is_word(t_[i], "SYSDATETIME") || is_word(t_[i], "GETDATE") ||
          is_word(t_[i], "SYSDATETIMEOFFSET") || is_word(t_[i], "GETUTCDATE") ||
          is_word(t_[i], "SYSUTCDATETIME"))
        t_[i] = word(t_[i].value);
      // OUTER APPLY sys.dm_exec_sql_text(h) t -> a join on the handle.
      if (is_word(t_[i], "OUTER") && i + 4 < t_.size() && is_word(t_[i + 1], "APPLY") &&
          t_[i + 2].kind == Kind::quoted && is_sym(t_[i + 3], "(")) {
        const std::size_t end = closing(t_, i + 3);
        // Needs a name right after the call, since the join condition is built on it; without one
        // the tokens stay as they are.
        if (end + 1 < t_.size() && is_name(t_[end + 1])) {
          std::vector<Token> arg(t_.begin() + static_cast<long>(i + 4),
                                 t_.begin() + static_cast<long>(end));
          const Token alias = t_[end + 1];
          // `OUTER APPLY sys.dm_exec_sql_text(r.h) t` becomes `LEFT JOIN "sys.dm_exec_sql_text" t
          // ON t.sql_handle = r.h`. A left join keeps the rows without a match, as OUTER APPLY
          // does.
          std::vector<Token> repl = {word("LEFT"), word("JOIN"),       t_[i + 2],
                                     alias,        word("ON"),         alias,
                                     sym("."),     word("sql_handle"), sym("=")};
          repl.insert(repl.end(), arg.begin(), arg.end());
          t_.erase(t_.begin() + static_cast<long>(i), t_.begin() + static_cast<long>(end + 2));
          t_.insert(t_.begin() + static_cast<long>(i), repl.begin(), repl.end());
        }
      }
    }
  }

  // Where the SELECT that starts at or before `from` ends at the same depth.
  std::size_t select_end(std::size_t from) const {
    int depth = 0;
    for (std::size_t k = from; k < t_.size(); ++k) {
      if (is_sym(t_[k], "(")) ++depth;
      // A depth below zero means the bracket around a subquery closes here, so in `(SELECT TOP 1 a
      // FROM t)` the limit goes inside it, before the `)`.
      if (is_sym(t_[k], ")") && --depth < 0) return k;
      if (depth == 0 &&
          (is_word(t_[k], "UNION") || is_word(t_[k], "EXCEPT") || is_word(t_[k], "INTERSECT")))
        return k;
    }
    return t_.size();
  }

  // TOP (n) and OFFSET ... FETCH become LIMIT/OFFSET at the end of their SELECT.
  bool top_and_paging(Translated& out) {
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (!is_word(t_[i], "TOP") || i == 0) continue;
      std::size_t after = i + 1;
      std::vector<Token> n;
      if (after < t_.size() && is_sym(t_[after], "(")) {
        const std::size_t end = closing(t_, after);
        // The brackets are taken along, so an expression stays whole: TOP (@n + 1) becomes LIMIT
        // (@n + 1).
        n.assign(t_.begin() + static_cast<long>(after), t_.begin() + static_cast<long>(end + 1));
        after = end + 1;
      } else if (after < t_.size()) {
        n.push_back(t_[after]);
        after += 1;
      }
      if (after < t_.size() && is_word(t_[after], "PERCENT")) {
        out.error = 102;
        out.message = "Incorrect syntax near 'PERCENT'.";
        return false;
      }
      if (after < t_.size() && is_word(t_[after], "WITH")) after += 2;  // WITH TIES
      t_.erase(t_.begin() + static_cast<long>(i), t_.begin() + static_cast<long>(after));
      // A LIMIT on these verbs is not part of SQLite's default syntax, so the statement is refused
      // rather than run without its limit.
      if (is_word(t_[0], "UPDATE") || is_word(t_[0], "DELETE")) {
        out.error = 102;
        out.message = "Incorrect syntax near 'TOP'.";
        return false;
      }
      // Measured after the erase, since that moved the end. `SELECT TOP (5) a FROM t ORDER BY a`
      // becomes `SELECT a FROM t ORDER BY a LIMIT (5)`.
      const std::size_t end = select_end(i);
      std::vector<Token> limit = {word("LIMIT")};
      limit.insert(limit.end(), n.begin(), n.end());
      t_.insert(t_.begin() + static_cast<long>(end), limit.begin(), limit.end());
    }
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (!is_word(t_[i], "OFFSET")) continue;
      std::size_t k = i + 1;
      std::vector<Token> off;
      int depth = 0;
      while (k < t_.size() && !(depth == 0 && (is_word(t_[k], "ROWS") || is_word(t_[k], "ROW")))) {
        if (is_sym(t_[k], "(")) ++depth;
        if (is_sym(t_[k], ")")) --depth;
        off.push_back(t_[k++]);
      }
      // With no ROW or ROWS behind it, this OFFSET is not a paging clause and stays as it is.
      if (k >= t_.size()) continue;
      std::size_t end = k + 1;
      // SQLite allows OFFSET only after a LIMIT, and a negative limit means none, so `OFFSET 10
      // ROWS` alone becomes `LIMIT -1 OFFSET 10`.
      std::vector<Token> count = {sym("-"), sym("1")};
      count[1].kind = Kind::number;
      if (end + 1 < t_.size() && is_word(t_[end], "FETCH")) {
        std::size_t m = end + 2;  // FETCH NEXT|FIRST
        count.clear();
        depth = 0;
        while (m < t_.size() &&
               !(depth == 0 && (is_word(t_[m], "ROWS") || is_word(t_[m], "ROW")))) {
          if (is_sym(t_[m], "(")) ++depth;
          if (is_sym(t_[m], ")")) --depth;
          count.push_back(t_[m++]);
        }
        // Steps over ROWS and ONLY; the minimum keeps a statement that ends early within the
        // vector.
        end = std::min(t_.size(), m + 2);  // ROWS ONLY
      }
      // The two clauses change places: `OFFSET 10 ROWS FETCH NEXT 5 ROWS ONLY` becomes `LIMIT 5
      // OFFSET 10`.
      std::vector<Token> repl = {word("LIMIT")};
      repl.insert(repl.end(), count.begin(), count.end());
      repl.push_back(word("OFFSET"));
      repl.insert(repl.end(), off.begin(), off.end());
      t_.erase(t_.begin() + static_cast<long>(i), t_.begin() + static_cast<long>(end));
      t_.insert(t_.begin() + static_cast<long>(i), repl.begin(), repl.end());
      // Moves past the replacement, so that the OFFSET just written is not examined as another
      // T-SQL one.
      i += repl.size() - 1;
    }
    return true;
  }

  // A call that gives text: a text function, or one whose arguments are joined
  // texts (COALESCE(' - ' + x, '')).
  bool texty_call(std::size_t name) const {
    if (name + 1 >= t_.size() || !is_sym(t_[name + 1], "(")) return false;
    if (text_function(t_[name])) return true;
    if (t_[name].kind != Kind::word) return false;
    const std::size_t end = closing(t_, name + 1);
    if (name + 2 < t_.size() && t_[name + 2].kind == Kind::text) return true;
    // A `||` inside shows that an inner `+` has already been found to join texts, which makes the
    // enclosing call text as well.
    for (std::size_t k = name + 2; k < end; ++k)
      if (is_sym(t_[k], "||")) return true;
    return false;
  }

  // `+` between texts joins them.
  void concatenation() {
    // `k` is the token after the `+`: a literal, or the name of a call that gives text.
    auto texty_after = [&](std::size_t k) {
      return k < t_.size() && (t_[k].kind == Kind::text || texty_call(k));
    };
    auto texty_before = [&](std::size_t k) {
      if (k == 0) return false;
      const Token& p = t_[k - 1];
      if (p.kind == Kind::text) return true;
      if (!is_sym(p, ")")) return false;
      int depth = 0;
      // Goes back from the closing bracket before the `+` to its opening one; `j` is then the
      // token in front of it, which is the function's name if this is a call.
      for (std::size_t j = k - 1; j-- > 0;) {
        if (is_sym(t_[j + 1], ")")) ++depth;
        if (is_sym(t_[j + 1], "(") && --depth == 0) return texty_call(j);
      }
      return false;
    };
    // Inner joins first make their calls texty for the outer ones.
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t i = t_.size(); i-- > 0;)
        if (is_sym(t_[i], "+") && (texty_after(i + 1) || texty_before(i))) {
          t_[i] = sym("||");
          changed = true;
        }
    }
  }

  std::string write() const {
    std::string out;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      const Token& x = t_[i];
      // Written as a person would: f(a, b), t.c.
      const bool tight =
          is_sym(x, ".") || is_sym(x, ",") || is_sym(x, ")") ||
          (i > 0 && (is_sym(t_[i - 1], ".") || is_sym(t_[i - 1], "("))) ||
          (is_sym(x, "(") && i > 0 &&
           (t_[i - 1].kind == Kind::word || t_[i - 1].kind == Kind::quoted) &&
           !(i >= 2 && (is_word(t_[i - 2], "TABLE") || is_word(t_[i - 2], "INTO"))) &&
           !is_word(t_[i - 1], "AS") && !is_word(t_[i - 1], "IN") &&
           !is_word(t_[i - 1], "VALUES") && !is_word(t_[i - 1], "KEY") &&
           !is_word(t_[i - 1], "EXISTS") && !is_word(t_[i - 1], "ON") &&
           !is_word(t_[i - 1], "AND") && !is_word(t_[i - 1], "OR") && !is_word(t_[i - 1], "NOT") &&
           !is_word(t_[i - 1], "FROM") && !is_word(t_[i - 1], "JOIN") &&
           !is_word(t_[i - 1], "WHERE") && !is_word(t_[i - 1], "SELECT") &&
           !is_word(t_[i - 1], "DEFAULT") && !is_word(t_[i - 1], "CHECK") &&
           !is_word(t_[i - 1], "LIMIT"));
      // Apart from the tight places a space is written between tokens, which also keeps two minus
      // signs apart: run together they would begin a comment.
      if (i > 0 && !tight) out += ' ';
      switch (x.kind) {
        // A double quote inside the name is doubled, so `[a"b]` is written as "a""b" and stays one
        // name.
        case Kind::quoted: {
          out += '"';
          for (char c : x.value) out += c == '"' ? std::string("\"\"") : std::string(1, c);
          out += '"';
          break;
        }
        // The value is held without its quoting, so quotes are doubled again here. The N prefix is
        // not written, as SQLite has no such literal.
        case Kind::text: {
          out += '\'';
          for (char c : x.value) out += c == '\'' ? std::string("''") : std::string(1, c);
          out += '\'';
          break;
        }
        // SQLite's blob literal needs an even number of digits. The length of raw includes `0x`,
        // which does not change whether it is odd.
        case Kind::hex:
          // 0xABC is 0x0ABC: an odd digit count is padded on the left.
          out += "X'" + std::string(x.raw.size() % 2 ? "0" : "") + x.raw.substr(2) + "'";
          break;
        default:
          out += x.raw;
      }
    }
    return out;
  }

  // The statement as the latest pass left it; write() turns it into the result.
  std::vector<Token> t_;
  // Used by names() alone, to recognise this database in a three-part name.
  std::string db_;
};

// Reads a quoted text or name from `i`, just past its opening mark, through
// `close`, a doubled `close` standing for one, into `value`; the server's
// error when the statement ends before it is closed.
std::optional<std::string> read_quoted(const std::string& s, std::size_t& i, char close,
                                       std::string& value) {
  const std::size_t n = s.size();
  while (i < n) {
    if (s[i] == close) {
      // Two marks together are one character of the value, so `'it''s'` reads as it's. This must
      // be tested before the mark is taken as the end.
      if (i + 1 < n && s[i + 1] == close) {
        value += close;
        i += 2;
        continue;
      }
      // Leaves `i` after the closing mark, so that the caller's raw text covers both marks.
      ++i;
      return std::nullopt;
    }
    value += s[i++];
  }
  return "Unclosed quotation mark after the character string '" + value + "'.";
}

}  // namespace

// Spaces and comments leave no token. The order of the branches matters: `N'` must be tried before
// words, `0x` before numbers and comments before symbols, as the later branch would accept the
// same first character. On an error the tokens read so far are still in the list.
Tokens tokenize(const std::string& s) {
  Tokens out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const std::size_t end = s.find("*/", i + 2);
      if (end == std::string::npos) {
        out.error = "Missing end comment mark '*/'.";
        return out;
      }
      i = end + 2;
      continue;
    }
    Token t;
    const std::size_t start = i;
    if (c == '\'' || ((c == 'N' || c == 'n') && i + 1 < n && s[i + 1] == '\'')) {
      t.kind = Kind::text;
      t.unicode = c != '\'';
      i += t.unicode ? 2 : 1;
      if (auto why = read_quoted(s, i, '\'', t.value)) {
        out.error = std::move(*why);
        return out;
      }
    } else if (c == '[' || c == '"') {
      // Double quotes make a name here, not a text, as they do on the server with
      // QUOTED_IDENTIFIER on.
      t.kind = Kind::quoted;
      ++i;
      if (auto why = read_quoted(s, i, c == '[' ? ']' : '"', t.value)) {
        out.error = std::move(*why);
        return out;
      }
    } else if (c == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      t.kind = Kind::hex;
      i += 2;
      while (i < n && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      // A sign is not part of the number; it becomes a symbol, and exact_literals() decides later
      // whether it belongs to the literal. An exponent is taken along, as in 1.5e-3.
      t.kind = Kind::number;
      while (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      }
    } else if (c == '@') {
      // `@@ROWCOUNT` is a global and `@n` a variable. Only the marks are stepped over here; the
      // name is then read as a word would be.
      const bool global = i + 1 < n && s[i + 1] == '@';
      t.kind = global ? Kind::global : Kind::variable;
      i += global ? 2 : 1;
      while (i < n && word_char(s[i])) ++i;
    } else if (word_char(c)) {
      t.kind = Kind::word;
      while (i < n && word_char(s[i])) ++i;
    } else {
      t.kind = Kind::symbol;
      static constexpr std::array<std::string_view, 12> kTwo = {"<=", ">=", "<>", "!=", "!<", "!>",
                                                                "||", "+=", "-=", "*=", "/=", "::"};
      // At the last character the view holds just one, which matches no pair, so a single symbol
      // is taken.
      const std::string_view two = std::string_view(s).substr(i, 2);
      i += std::find(kTwo.begin(), kTwo.end(), two) != kTwo.end() ? 2 : 1;
    }
    // The source text as typed, with quotes, brackets and prefix, while the value of a text or
    // quoted name has been unescaped above.
    t.raw = s.substr(start, i - start);
    t.at = start;
    // The value is what the passes compare: capitals for a word, capitals without `@@` for a
    // global, and the typed spelling with its `@` for a variable. Numbers, hex and symbols use raw
    // alone.
    if (t.kind == Kind::word) t.value = upper(t.raw);
    if (t.kind == Kind::global) t.value = upper(t.raw.substr(2));
    if (t.kind == Kind::variable) t.value = t.raw;
    out.list.push_back(std::move(t));
  }
  return out;
}

// T-SQL needs no semicolon between statements, so a new one is also recognised by a word that can
// only begin one at that place. Those words have other uses too, and most of the tests below rule
// these out. The semicolons between statements are dropped.
std::vector<std::vector<Token>> split_statements(const std::vector<Token>& tokens) {
  static constexpr std::array<std::string_view, 22> kStarts = {
      "CREATE",   "ALTER", "DROP", "INSERT",   "DELETE",    "DECLARE", "USE",  "WAITFOR",
      "KILL",     "PRINT", "EXEC", "EXECUTE",  "RAISERROR", "THROW",   "SAVE", "COMMIT",
      "ROLLBACK", "BEGIN", "IF",   "TRUNCATE", "UPDATE",    "SET"};
  std::vector<std::vector<Token>> out(1);
  int depth = 0;
  bool in_if_condition = false;
  bool cte_done = false;
  // The statement's verb: its first word, or after WITH the word the CTEs are for.
  std::string verb;
  // Blocks and CASE expressions both close with END, so open CASEs are counted apart and take the
  // next END first.
  int blocks = 0, cases = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    std::vector<Token>& cur = out.back();
    if (is_sym(t, "(")) ++depth;
    if (is_sym(t, ")")) --depth;
    // BEGIN ... END blocks (not BEGIN TRAN) and CASE ... END stay whole.
    const bool block_begin =
        is_word(t, "BEGIN") && !(i + 1 < tokens.size() && (is_word(tokens[i + 1], "TRAN") ||
                                                           is_word(tokens[i + 1], "TRANSACTION")));
    if (is_word(t, "CASE")) ++cases;
    if (is_word(t, "END")) {
      if (cases > 0)
        --cases;
      else if (blocks > 0 && --blocks == 0) {
        // The END of the outermost block is added here because the count is already zero and the
        // branch for tokens inside a block would no longer take it.
        cur.push_back(t);
        continue;
      }
    }
    // Inside a block nothing is split, not even at a semicolon, so the block comes out as part of
    // one statement.
    if (blocks > 0) {
      if (block_begin) ++blocks;
      cur.push_back(t);
      continue;
    }
    if (depth == 0 && is_sym(t, ";")) {
      // Opens a new statement only after a non-empty one, so `;;` gives no empty statement
      // between.
      if (!cur.empty()) out.emplace_back();
      in_if_condition = false;
      cte_done = false;
      verb.clear();
      continue;
    }
    bool starts = false;
    if (depth == 0 && !cur.empty() && t.kind == Kind::word) {
      const Token& prev = cur.back();
      const std::string first = cur[0].kind == Kind::word ? cur[0].value : "";
      // For a WITH the verb stays WITH until the statement its CTEs serve has been seen; from then
      // on it is that statement's own word.
      if (verb.empty() || (first == "WITH" && !cte_done)) verb = first;
      const bool listed = std::find(kStarts.begin(), kStarts.end(), t.value) != kStarts.end();
      // A trigger's, procedure's or function's body runs to the end of the batch.
      const bool body = (first == "CREATE" || first == "ALTER") && cur.size() > 1 &&
                        (is_word(cur[1], "TRIGGER") || is_word(cur[1], "PROCEDURE") ||
                         is_word(cur[1], "PROC") || is_word(cur[1], "FUNCTION"));
      if (body) {
        starts = false;
      } else if (first == "IF") {
        // IF cond statement: the statement after the condition stays with it.
        starts = false;
        if (in_if_condition && listed && t.value != "SET") in_if_condition = false;
      } else if (listed) {
        // After these words a listed word continues the statement, as in ON DELETE CASCADE, WHEN
        // MATCHED THEN UPDATE or a cursor's FOR UPDATE.
        starts = !is_word(prev, "ON") && !is_word(prev, "THEN") && !is_word(prev, "FOR") &&
                 !(t.value == "TRAN" || t.value == "TRANSACTION");
        // SET begins a statement unless it belongs to an UPDATE or MERGE, or to a foreign key's ON
        // DELETE SET NULL.
        if (t.value == "SET")
          starts = verb != "UPDATE" && verb != "MERGE" && !is_word(prev, "DELETE") &&
                   !is_word(prev, "UPDATE");
        if (first == "BEGIN" && (t.value == "TRAN" || t.value == "TRANSACTION")) starts = false;
        // `INSERT t EXEC p` is one statement: the procedure's rows are what is inserted.
        if (t.value == "EXEC" && verb == "INSERT") starts = false;
        // DROP TABLE IF EXISTS t.
        if (t.value == "IF" && first == "DROP" && cur.size() == 2) starts = false;
        // WITH cte AS (...) INSERT / UPDATE / DELETE: the statement the CTE is for.
        if (first == "WITH" && is_sym(prev, ")") && !cte_done) {
          starts = false;
          cte_done = true;
          // With the verb known, the SET in `WITH c AS (...) UPDATE t SET a = 1` is seen as the
          // UPDATE's and does not split it.
          verb = t.value;
        }
      } else if (t.value == "SELECT" || t.value == "WITH") {
        // A SELECT continues an INSERT, a WITH, a set operation, the AS of a view or the FOR of a
        // cursor. Otherwise it begins a statement, so `SELECT 1 SELECT 2` gives two.
        starts = first != "INSERT" && first != "WITH" && !is_word(prev, "UNION") &&
                 !is_word(prev, "ALL") && !is_word(prev, "EXCEPT") && !is_word(prev, "INTERSECT") &&
                 !is_word(prev, "AS") && !is_word(prev, "FOR") && !is_sym(prev, "(");
        // A WITH that has a bracket right after it is a table hint and not a list of CTEs.
        if (t.value == "WITH")
          starts = starts && i + 1 < tokens.size() && !is_sym(tokens[i + 1], "(");
        if (first == "DECLARE" && is_word(prev, "FOR")) starts = false;
      }
    }
    if (starts) {
      // Adding to the vector can move its elements, which leaves `cur` dangling; from here on the
      // statement is reached through out.back().
      out.emplace_back();
      cte_done = false;
      verb.clear();
    }
    // Counted only after the split, so that a BEGIN which starts a statement is the first token of
    // the new one.
    if (block_begin) ++blocks;
    out.back().push_back(t);
    if (out.back().size() == 1 && is_word(t, "IF")) in_if_condition = true;
  }
  // The last vector is empty after a final semicolon, or when there were no tokens; in the latter
  // case the result is empty.
  if (out.back().empty()) out.pop_back();
  return out;
}

// Joins the raw text of the tokens from `from` up to but not including `to`, which may lie past
// the end. Dots take no spaces, so `EXEC dbo.p 1` comes out as typed.
std::string join_tokens(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < tokens.size() && i < to; ++i) {
    // The token before is read only when something has been written, so `i` is at least 1 there.
    if (!out.empty() && !is_sym(tokens[i], ".") && !is_sym(tokens[i - 1], ".")) out += ' ';
    out += tokens[i].raw;
  }
  return out;
}

// Takes one statement as split_statements() gives it and works on a copy, so the caller's tokens
// are unchanged. When the result carries an error, its SQL has not been written.
Translated to_sqlite(const std::vector<Token>& statement, const std::string& database) {
  return Rewriter(statement, database).run();
}

// Splits a declared type: `DECIMAL(10, 2)` gives base decimal with arguments 10 and 2,
// `nvarchar(max)` gives the argument -1, and `int` gives no arguments.
DeclaredType parse_declared_type(const std::string& decl) {
  DeclaredType out;
  std::size_t i = 0;
  while (i < decl.size() && decl[i] != '(') out.base += decl[i++];
  while (!out.base.empty() && out.base.back() == ' ') out.base.pop_back();
  out.base = lower(out.base);
  // typed_checks() puts the marker between the type's name and its arguments, and write() sets a
  // space before it, so it is found here at the end of the base and cut off.
  const std::string marker = " " + lower(std::string(kExactMarker));
  if (out.base.size() > marker.size() && out.base.ends_with(marker))
    out.base.resize(out.base.size() - marker.size());
  if (i < decl.size()) {
    std::string num;
    for (++i; i < decl.size(); ++i) {
      const char c = decl[i];
      // An argument is stored when a comma or the closing bracket ends it, and reading stops at
      // that bracket, so what follows the type is ignored.
      if (c == ',' || c == ')') {
        const std::string v = lower(num);
        if (v.find("max") != std::string::npos)
          out.args.push_back(-1);
        else if (!num.empty())
          out.args.push_back(std::atoll(num.c_str()));
        num.clear();
        if (c == ')') break;
      } else if (c != ' ') {
        num += c;
      }
    }
  }
  return out;
}

}  // namespace zv::testing::fake_tds
