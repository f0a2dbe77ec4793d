/*
 * Parses XML text into a tree of XmlNode values and offers small lookups on that tree. parse_xml
 * walks the input once with an index and keeps the open elements on a stack; an end tag moves the
 * finished node into its parent. The structure is strict, so mismatched tags or unterminated
 * markup fail the whole parse, while unreadable attributes and unknown references in text are
 * dropped. descendants_named and child_value then search the tree by local name, without namespace
 * prefixes.
 */
#include "store/import/xml.h"

#include <charconv>
#include <cstdint>
#include <unordered_set>

namespace zv::store::import {
namespace {

constexpr std::string_view kInvalid = "The file is not valid XML.";
constexpr std::string_view kTooLarge = "The XML file is nested too deeply or is too large.";

core::Error invalid() { return core::Error::invalid_input(kInvalid); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up are accepted so that UTF-8 names pass without being decoded. The parameter
// has to be unsigned, since a signed char would make those bytes negative.
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Cuts at the first colon: "a:b" gives "b", and "a:b:c" gives "b:c".
std::string local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return std::string(colon == std::string_view::npos ? qualified : qualified.substr(colon + 1));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Expects a valid code point; resolve_reference filters out the others. For example 0xE9 takes the
// two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends what a reference (without '&' and ';') stands for; false when it
// names nothing this reader resolves.
bool resolve_reference(std::string_view name, std::string& out) {
  // The length test leaves at least one character after '#', so digits.front() is valid. A lone
  // "#" falls through to the names and fails.
  if (name.size() >= 2 && name.front() == '#') {
    std::string_view digits = name.substr(1);
    int base = 10;
    if (digits.front() == 'x') {
      digits.remove_prefix(1);
      base = 16;
    }
    if (digits.empty()) return false;
    const char c = digits.front();
    const bool digit_first = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit_first) return false;  // a sign, an upper-case X, anything else
    std::uint32_t cp = 0;
    // An overflowing number sets ec, and trailing characters leave p short of the end, as in
    // "#65z"; both are refused.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) return false;
    // NUL, the surrogate range and values beyond Unicode have no place in the output.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    append_utf8(out, cp);
    return true;
  }
  if (name == "lt") return out.push_back('<'), true;
  if (name == "gt") return out.push_back('>'), true;
  if (name == "amp") return out.push_back('&'), true;
  if (name == "apos") return out.push_back('\''), true;
  if (name == "quot") return out.push_back('"'), true;
  return false;
}

// Text runs and CDATA: CR LF and a lone CR become LF.
void append_text(std::string& out, std::string_view run) {
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < run.size() && run[i + 1] == '\n') ++i;
    } else {
      out.push_back(run[i]);
    }
  }
}

// An attribute value normalised as for undeclared attributes; empty when it
// holds a reference that names nothing or a '&' without ';'.
std::string attribute_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '&') {
      const std::size_t semi = raw.find(';', i + 1);
      if (semi == std::string_view::npos) return {};
      // The character goes straight to out, so a newline written as &#10; stays a newline while a
      // literal one becomes a space.
      if (!resolve_reference(raw.substr(i + 1, semi - i - 1), out)) return {};
      i = semi;
    } else if (c == '\r') {
      out.push_back(' ');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (c == '\t' || c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The attributes between the tag name and its end, leniently: an attribute
// that cannot be read is left out, never an error.
void read_attributes(std::string_view s, XmlNode& node) {
  // Holds qualified names, so "a:x" and "b:x" are both kept, under the same local name "x". Of two
  // identical names the first wins.
  std::unordered_set<std::string_view> seen;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) break;
    const std::size_t from = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=' && s[i] != '"' && s[i] != '\'') ++i;
    const std::string_view name = s.substr(from, i - from);
    while (i < s.size() && is_space(s[i])) ++i;
    if (name.empty() || i >= s.size() || s[i] != '=') {
      // An empty name means the scan stopped at once on '=' or a quote. Without this step the loop
      // would not advance.
      if (name.empty()) ++i;  // a stray character
      continue;
    }
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
    // An unquoted value is not consumed here: in a=b c="1" the next round reads b as a name
    // without '=' and drops it, then c is read normally.
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) continue;
    const char quote = s[i++];
    const std::size_t close = s.find(quote, i);
    if (close == std::string_view::npos) break;
    const std::string_view raw = s.substr(i, close - i);
    i = close + 1;
    if (!seen.insert(name).second) continue;
    node.attributes.emplace_back(local_name(name), attribute_value(raw));
  }
}

// One past the '>' that ends a tag begun at `from`, quotes respected; npos
// when the input ends first.
std::size_t tag_end(std::string_view text, std::size_t from) {
  // Quotes are tracked so that the '>' inside <a t="x>y"> does not end the tag.
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    } else if (c == '<') {
      return std::string_view::npos;  // a tag never holds a bare '<'
    }
  }
  return std::string_view::npos;
}

// One past the '>' of a declaration begun at `from` (after "<!"), with its
// internal subset in brackets and quoted texts passed over.
std::size_t declaration_end(std::string_view text, std::size_t from) {
  // In <!DOCTYPE a [<!ENTITY b "c">]> the inner '>' is met at bracket depth 1 and passed over; the
  // last one is at depth 0 and ends the declaration. Entities declared there are skipped, not
  // remembered.
  char quote = 0;
  int brackets = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The node's own name has lost its prefix, so the qualified name is kept to refuse <a:x></b:x>. It
// is a view into the parsed text.
struct Open {
  XmlNode node;
  std::string_view qualified;  // to check the end tag against
};

}  // namespace

// With several attributes of the same local name the first is returned. The view points into this
// node and is valid as long as that string is.
std::optional<std::string_view> XmlNode::attribute(std::string_view wanted) const {
  for (const auto& [k, v] : attributes) {
    if (k == wanted) return std::string_view(v);
  }
  return std::nullopt;
}

// The result is a nameless container, not the root element: top-level elements are its children
// and text outside them is its text. Empty input gives an empty container, and more than one
// top-level element is accepted.
core::Result<XmlNode> parse_xml(std::string_view text) {
  // Skips a UTF-8 byte order mark, which would otherwise end up as text in the container.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Open> stack;
  stack.push_back({XmlNode{}, {}});
  std::size_t elements = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();

  while (i < n) {
    if (text[i] != '<') {
      // A text run up to the next markup, with its references.
      std::size_t next = i;
      while (next < n && text[next] != '<' && text[next] != '&') ++next;
      append_text(stack.back().node.text, text.substr(i, next - i));
      i = next;
      if (i < n && text[i] == '&') {
        std::size_t semi = i + 1;
        while (semi < n && text[semi] != ';' && text[semi] != '&' && text[semi] != '<') ++semi;
        // Here a '&' without ';' before the next markup fails the parse, whereas in an attribute
        // it just empties the value.
        if (semi >= n || text[semi] != ';') return invalid();
        // The result is ignored on purpose of leniency: an unknown reference adds nothing and
        // parsing goes on. Resolved characters bypass append_text, so &#13; stays a carriage
        // return.
        resolve_reference(text.substr(i + 1, semi - i - 1), stack.back().node.text);
        i = semi + 1;
      }
      continue;
    }
    // The order of the prefix tests matters: comments and CDATA also begin with "<!" and have to
    // be recognised before declarations.
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      // Searching from i + 4 keeps the opening dashes from counting as part of the end mark.
      const std::size_t end = text.find("-->", i + 4);
      if (end == std::string_view::npos) return invalid();
      i = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = text.find("]]>", i + 9);
      if (end == std::string_view::npos) return invalid();
      // References are not resolved inside CDATA; "&amp;" stays five characters.
      append_text(stack.back().node.text, text.substr(i + 9, end - i - 9));
      i = end + 3;
    } else if (rest.starts_with("<!")) {
      const std::size_t end = declaration_end(text, i + 2);
      if (end == std::string_view::npos) return invalid();
      i = end;
    } else if (rest.starts_with("<?")) {
      const std::size_t end = text.find("?>", i + 2);
      if (end == std::string_view::npos) return invalid();
      i = end + 2;
    } else if (rest.starts_with("</")) {
      std::size_t j = i + 2;
      while (j < n && is_name_char(static_cast<unsigned char>(text[j]))) ++j;
      const std::string_view name = text.substr(i + 2, j - i - 2);
      while (j < n && is_space(text[j])) ++j;
      if (j >= n || text[j] != '>' || name.empty()) return invalid();
      // A stack of size 1 holds just the container, so there is no element to close. This also
      // guarantees a parent after the pop below.
      if (stack.size() == 1 || stack.back().qualified != name) return invalid();
      // Moved out first because pop_back destroys the entry. The parent receives the node once its
      // children are complete.
      XmlNode done = std::move(stack.back().node);
      stack.pop_back();
      stack.back().node.children.push_back(std::move(done));
      i = j + 1;
    } else {
      std::size_t j = i + 1;
      if (j >= n || !is_name_start(static_cast<unsigned char>(text[j]))) return invalid();
      while (j < n && is_name_char(static_cast<unsigned char>(text[j]))) ++j;
      const std::string_view name = text.substr(i + 1, j - i - 1);
      if (j < n && !is_space(text[j]) && text[j] != '/' && text[j] != '>') return invalid();
      const std::size_t end = tag_end(text, j);
      if (end == std::string_view::npos) return invalid();
      // For <a/> at index 0, j is 2 and end is 4, so text[2] is the slash. In <a b="x/"> the
      // character before '>' is the quote, so the element is not empty.
      const bool empty = text[end - 2] == '/' && end - 2 >= j;
      // Counted and checked before anything is built.
      ++elements;
      // The stack includes the container, so its size equals the depth the new element would have:
      // top-level elements are at depth 1. Self-closing elements count toward both limits.
      if (stack.size() > kMaxXmlDepth || elements > kMaxXmlElements) {
        return core::Error::invalid_input(kTooLarge);
      }
      XmlNode node;
      node.name = local_name(name);
      // The slice starts after the name and leaves out ">" or "/>", so the closing slash is not
      // read as an attribute.
      read_attributes(text.substr(j, end - (empty ? 2 : 1) - j), node);
      if (empty) {
        stack.back().node.children.push_back(std::move(node));
      } else {
        stack.push_back({std::move(node), name});
      }
      i = end;
    }
  }
  // Anything above the container is an element whose end tag did not come.
  if (stack.size() != 1) return invalid();
  return std::move(stack.front().node);
}

// Walks with its own stack instead of recursion. Pushing in reverse makes nodes come off in
// document order. The given nodes are tested too, and the search continues below a match. The
// pointers refer to the caller's tree, which has to outlive them unchanged.
std::vector<const XmlNode*> descendants_named(std::span<const XmlNode> nodes, std::string_view name) {
  std::vector<const XmlNode*> out;
  std::vector<const XmlNode*> todo;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) todo.push_back(&*it);
  while (!todo.empty()) {
    const XmlNode* node = todo.back();
    todo.pop_back();
    if (node->name == name) out.push_back(node);
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) todo.push_back(&*it);
  }
  return out;
}

// The first node with the name decides. Its trimmed text is preferred, then its "value" attribute;
// if both are blank the result is nullopt, even when a later node of the same name has a value.
std::optional<std::string> child_value(std::span<const XmlNode> nodes, std::string_view name) {
  for (const XmlNode& node : nodes) {
    if (node.name != name) continue;
    if (std::string_view t = trim(node.text); !t.empty()) return std::string(t);
    if (auto v = node.attribute("value")) {
      if (std::string_view t = trim(*v); !t.empty()) return std::string(t);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zv::store::import
