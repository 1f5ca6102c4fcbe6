// A small, strict XML reader and the escaping for the writer: enough for the tables
// of contents and the package descriptions this layer writes and reads. It refuses
// document types, CDATA and processing instructions after the declaration, so no
// entity can expand and nothing outside the text is ever fetched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::pkg {

struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlNode> children;
  std::string text;  // character data directly inside this element, entities decoded

  const XmlNode* child(std::string_view childName) const;
  std::vector<const XmlNode*> all(std::string_view childName) const;
  const std::string* attribute(std::string_view attributeName) const;
};

struct XmlLimits {
  std::size_t maxDepth = 32;
  std::size_t maxNodes = 100000;
};

// The root element, or nothing when the text is not a document of the accepted subset
// or exceeds the limits.
std::optional<XmlNode> ParseXml(std::string_view text, XmlLimits limits = {});

// Text escaped for element content and double-quoted attribute values.
std::string XmlEscape(std::string_view text);

}  // namespace qv::pkg
