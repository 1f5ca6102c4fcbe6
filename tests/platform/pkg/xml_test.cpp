/*
 * Exercises the small XML parser used for package tables. It covers what the parser reads, the
 * constructs it must refuse by returning nothing, its depth and element-count limits, and that
 * XmlEscape output parses back to the original text.
 */
#include "platform/pkg/xml.h"

#include <gtest/gtest.h>

namespace qv::pkg {
namespace {

TEST(PkgXml, ReadsElementsAttributesTextAndReferences) {
  const auto root = ParseXml(
      "<?xml version=\"1.0\"?>\n<!-- c --><a x=\"1\" y='&lt;&#65;&#x42;'>t&amp;u<b/><!-- n --><c>v</c></a>\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "a");
  ASSERT_NE(root->attribute("y"), nullptr);
  EXPECT_EQ(*root->attribute("y"), "<AB");
  // Text gathers only the character data directly inside the element. Comments add neither text
  // nor children, so only b and c count as children.
  EXPECT_EQ(root->text, "t&u");
  ASSERT_EQ(root->children.size(), 2u);
  ASSERT_NE(root->child("c"), nullptr);
  EXPECT_EQ(root->child("c")->text, "v");
  EXPECT_EQ(root->all("b").size(), 1u);
}

TEST(PkgXml, RefusesWhatTheSubsetLeavesOut) {
  const char* refused[] = {
      "",
      "<a>",
      "<a></b>",
      "<a x=1/>",
      "<a x=\"1\" x=\"2\"/>",
      "<a x=\"1\"y=\"2\"/>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<a><![CDATA[x]]></a>",
      "<a><?pi?></a>",
      "<a>&unknown;</a>",
      "<a>&#0;</a>",
      "<a>&#xD800;</a>",
      "<a>&#x110000;</a>",
      "<a/><b/>",
      "<a/>trailing",
      "<a><!-- open </a>",
      "<1a/>",
  };
  for (const char* text : refused) EXPECT_FALSE(ParseXml(text)) << text;
}

TEST(PkgXml, DepthAndNodeBoundsHold) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<a>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  // Forty nested elements exceed the default depth limit but pass when the limit is 64.
  EXPECT_FALSE(ParseXml(deep));
  EXPECT_TRUE(ParseXml(deep, {64, 100}));
  std::string wide = "<a>";
  for (int i = 0; i < 20; ++i) wide += "<b/>";
  wide += "</a>";
  // The second limit counts every element including the root: 1 + 20 = 21 here, so 21 passes and
  // 20 does not.
  EXPECT_TRUE(ParseXml(wide, {32, 21}));
  EXPECT_FALSE(ParseXml(wide, {32, 20}));
}

TEST(PkgXml, EscapedTextReadsBack) {
  const std::string text = "a<b>&\"c'";
  const auto root = ParseXml("<a v=\"" + XmlEscape(text) + "\">" + XmlEscape(text) + "</a>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->text, text);
  EXPECT_EQ(*root->attribute("v"), text);
}

}  // namespace
}  // namespace qv::pkg
