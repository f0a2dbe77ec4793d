/*
 * Runs parse_xml over short literal documents and checks the tree it returns or the one of two
 * messages it fails with. Inputs that should parse mostly go through a helper that reports the
 * failing text, while the limit and malformed cases compare the error kind and message exactly.
 * The last test feeds parsed trees to the two lookup functions.
 */
#include "store/import/xml.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zv::store::import {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::ErrorIs;

constexpr std::string_view kInvalid = "The file is not valid XML.";
constexpr std::string_view kTooLarge = "The XML file is nested too deeply or is too large.";

// A failed parse is recorded against the current test with its input, and the caller gets an empty
// node, so the test goes on.
XmlNode parsed(std::string_view text) {
  auto r = parse_xml(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : XmlNode{};
}

// Builds `depth` nested elements; the optional empty tag sits one level deeper, so nested(64,
// true) reaches depth 65 without a 65th start tag.
std::string nested(std::size_t depth, bool empty_innermost) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<e>";
  if (empty_innermost) s += "<e/>";
  for (std::size_t i = 0; i < depth; ++i) s += "</e>";
  return s;
}

TEST(XmlTest, DepthAndElementLimits) {
  EXPECT_TRUE(parse_xml(nested(64, false)).has_value());
  EXPECT_THAT(parse_xml(nested(65, false)), ErrorIs(core::ErrorKind::invalid_input, kTooLarge));
  // An empty tag never stays open, yet it counts towards the depth like a start tag.
  EXPECT_THAT(parse_xml(nested(64, true)), ErrorIs(core::ErrorKind::invalid_input, kTooLarge));

  std::string flat = "<r>";
  // Counting from 1 leaves room for the outer <r>: with it, the document holds exactly
  // kMaxXmlElements elements. One more of either form must then be refused.
  for (std::size_t i = 1; i < kMaxXmlElements; ++i) flat += "<x/>";
  EXPECT_TRUE(parse_xml(flat + "</r>").has_value());
  EXPECT_THAT(parse_xml(flat + "<x></x></r>"), ErrorIs(core::ErrorKind::invalid_input, kTooLarge));
  EXPECT_THAT(parse_xml(flat + "<x/></r>"), ErrorIs(core::ErrorKind::invalid_input, kTooLarge));
}

TEST(XmlTest, MalformedFilesAreNotValidXml) {
  // An ampersand with no ';' anywhere after it is an error, unlike an unknown reference, which is
  // dropped from the text.
  for (std::string_view bad : {"<a></b>", "</a>", "<a>", "<a><b></b>", "<a x='1'", "<a>x & y</a>",
                               "<a>x &amp y</a>", "<", "<!-- open", "<![CDATA[ x", "<?xml version='1.0'",
                               "<!DOCTYPE a [ <!ENTITY x 'y'>", "< a/>", "<1a/>", "<a>&amp</a>"}) {
    EXPECT_THAT(parse_xml(bad), ErrorIs(core::ErrorKind::invalid_input, kInvalid)) << bad;
  }
}

TEST(XmlTest, DocumentNodeHoldsEveryTopLevelElementAndOuterText) {
  XmlNode doc = parsed("before<a/> mid <b/>after");
  EXPECT_EQ(doc.name, "");
  ASSERT_EQ(doc.children.size(), 2u);
  EXPECT_EQ(doc.children[1].name, "b");
  EXPECT_EQ(doc.text, "before mid after");

  // The '>' inside the quoted entity value must not end the DOCTYPE, and "--" inside a comment is
  // tolerated.
  XmlNode skipped = parsed("\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"x>\">]>"
                           "<!-- a -- comment --><r><?pi x?>t</r>");
  ASSERT_EQ(skipped.children.size(), 1u);
  EXPECT_EQ(skipped.children[0].text, "t");
  EXPECT_TRUE(parsed("").children.empty());
}

// References that name no usable character vanish without failing the file: unknown names, an
// upper-case X prefix, zero, a surrogate, 1114112 (one past U+10FFFF), signed numbers and the
// empty reference. In "x & y;z" everything from '&' to ';' is taken as one unknown reference,
// which leaves "x z".
TEST(XmlTest, ReferencesInText) {
  const struct {
    std::string_view xml;
    std::string text;
  } cases[] = {
      {"<a>1 &amp; 2 &nbsp; 3</a>", "1 & 2  3"},
      {"<a>&#65;&#x42;&#X43;&#0;</a>", "AB"},
      {"<a>&lt;&gt;&apos;&quot;</a>", "<>'\""},
      {"<a>&#x1F600;&#xD800;&#1114112;&#-65;&#+65;&;</a>", "\xF0\x9F\x98\x80"},
      {"<a>x & y;z</a>", "x z"},
      {"<a>l1\r\nl2\rl3<![CDATA[<c>\r\n]]></a>", "l1\nl2\nl3<c>\n"},
  };
  for (const auto& c : cases) {
    XmlNode doc = parsed(c.xml);
    ASSERT_EQ(doc.children.size(), 1u) << c.xml;
    EXPECT_EQ(doc.children[0].text, c.text) << c.xml;
  }
}

TEST(XmlTest, NamesAndAttributes) {
  // q:k and k are different names in the tag, so both survive and end up as two "k" entries. A
  // literal line end in a value becomes one space, but a tab written as &#9; stays a tab.
  XmlNode doc = parsed("<p:e q:k=\"v\" xmlns=\"u\" xmlns:x=\"w\" tab=\"a&#9;b\" bad=\"&nbsp;\" nl=\"a\nb\" crlf='a\r\nb' "
                       "lt=\"&lt;&amp;\" noeq junk=x k=\"again\" last = \"ok\" /><ns:f></ns:f>");
  ASSERT_EQ(doc.children.size(), 2u);
  const XmlNode& e = doc.children[0];
  EXPECT_EQ(e.name, "e");
  EXPECT_THAT(e.attributes,
              ElementsAre(Pair("k", "v"), Pair("xmlns", "u"), Pair("x", "w"), Pair("tab", "a\tb"), Pair("bad", ""),
                          Pair("nl", "a b"), Pair("crlf", "a b"), Pair("lt", "<&"), Pair("k", "again"),
                          Pair("last", "ok")));
  EXPECT_EQ(e.attribute("k"), "v");
  EXPECT_EQ(doc.children[1].name, "f");

  // A name repeated within the tag keeps its first value.
  XmlNode twice = parsed("<a x='1' x='2' y='3'/>");
  EXPECT_THAT(twice.children[0].attributes, ElementsAre(Pair("x", "1"), Pair("y", "3")));
  EXPECT_TRUE(parse_xml("<a></a >").has_value());
}

TEST(XmlTest, ChildValueAndDescendants) {
  XmlNode doc = parsed("<r>\n  <a>\n    <b/>\n  </a>\n  <v value=' 7 '/>\n  <w> t </w>\n</r>");
  const auto& kids = doc.children[0].children;
  // The text of <a> is only white space and it has no `value` attribute, so neither source gives a
  // result.
  EXPECT_EQ(child_value(kids, "a"), std::nullopt);
  EXPECT_EQ(child_value(kids, "v"), "7");
  EXPECT_EQ(child_value(kids, "w"), "t");
  EXPECT_EQ(child_value(kids, "none"), std::nullopt);
  // The text before and after <b/> is joined into one string, with no mark where the child stood.
  EXPECT_EQ(kids[0].text, "\n    \n  ");

  XmlNode first_empty = parsed("<r><c></c><c>later</c></r>");
  // Only the first <c> is looked at; an empty one does not fall through to the next.
  EXPECT_EQ(child_value(first_empty.children[0].children, "c"), std::nullopt);

  XmlNode tree = parsed("<x id='outer'><y><x id='inner'/></y></x><x id='last'/>");
  std::vector<std::string> ids;
  for (const XmlNode* x : descendants_named(tree.children, "x")) ids.emplace_back(*x->attribute("id"));
  EXPECT_THAT(ids, ElementsAre("outer", "inner", "last"));
}

}  // namespace
}  // namespace zv::store::import
