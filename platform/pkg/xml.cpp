/*
 * Parses a strict subset of XML into an XmlNode tree by recursive descent. Reader walks one
 * string_view with a single cursor: document skips an optional declaration and the comments around
 * one root element, and element recurses into children while counting depth and total nodes
 * against XmlLimits. Any failure at any point yields no tree at all, never a partial one.
 * XmlNode's lookups return the first match or every match in document order, and XmlEscape is the
 * writer's side.
 */
#include "platform/pkg/xml.h"

#include <cstdint>

namespace qv::pkg {

const XmlNode* XmlNode::child(std::string_view childName) const {
  for (const XmlNode& c : children)
    if (c.name == childName) return &c;
  return nullptr;
}

std::vector<const XmlNode*> XmlNode::all(std::string_view childName) const {
  std::vector<const XmlNode*> found;
  for (const XmlNode& c : children)
    if (c.name == childName) found.push_back(&c);
  return found;
}

const std::string* XmlNode::attribute(std::string_view attributeName) const {
  for (const auto& [key, value] : attributes)
    if (key == attributeName) return &value;
  return nullptr;
}

namespace {

class Reader {
 public:
  Reader(std::string_view text, XmlLimits limits) : s_(text), limits_(limits) {}

  std::optional<XmlNode> document() {
    skipSpace();
    if (starts("<?xml")) {
      const std::size_t end = s_.find("?>", pos_);
      if (end == std::string_view::npos) return std::nullopt;
      pos_ = end + 2;
    }
    if (!skipMisc()) return std::nullopt;
    XmlNode root;
    if (!element(root, 1)) return std::nullopt;
    // Whitespace and comments may follow the root, but any other byte, such as a second root
    // element, fails the whole document.
    if (!skipMisc() || pos_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  bool starts(std::string_view what) const { return s_.substr(pos_, what.size()) == what; }
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skipSpace() {
    while (pos_ < s_.size() && space(s_[pos_])) ++pos_;
  }
  bool comment() {
    // The search starts past "<!--", so "<!-->" does not close itself; a comment left open fails
    // the parse.
    const std::size_t end = s_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) return false;
    pos_ = end + 3;
    return true;
  }
  // Whitespace and comments around the root element.
  bool skipMisc() {
    for (;;) {
      skipSpace();
      if (!starts("<!--")) return true;
      if (!comment()) return false;
    }
  }
  static bool nameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  }
  static bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
  bool name(std::string& out) {
    if (pos_ >= s_.size() || !nameStart(s_[pos_])) return false;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }
  // Encodes one code point as 1 to 4 UTF-8 bytes; reference only calls it with 1..0x10FFFF outside
  // the surrogates. E.g. U+00E9 gives 0xC3 0xA9.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // At '&': one of the five predefined entities or a character reference.
  bool reference(std::string& out) {
    const std::size_t end = s_.find(';', pos_);
    // At most eleven characters may lie between '&' and ';'; e.g. "&#x10FFFF;" puts ';' nine bytes
    // after '&'.
    if (end == std::string_view::npos || end - pos_ > 12) return false;
    const std::string_view ref = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      std::uint32_t cp = 0;
      for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return false;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        // Checked after every digit, so cp stays at most 0x10FFFF before the next multiply and
        // cannot wrap a uint32_t.
        if (cp > 0x10FFFF) return false;
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      appendUtf8(out, cp);
    } else {
      return false;
    }
    return true;
  }
  bool element(XmlNode& node, std::size_t depth) {
    // nodes_ counts elements across the whole document, not per level; the root is depth 1, so
    // maxDepth 32 allows 31 nested levels beneath it.
    if (depth > limits_.maxDepth || ++nodes_ > limits_.maxNodes) return false;
    if (!starts("<")) return false;
    ++pos_;
    if (!name(node.name)) return false;
    for (;;) {
      // If skipSpace moves nothing and the next byte is neither '>' nor "/>", the check below
      // fails, so <a x="1"y="2"> is refused.
      const std::size_t before = pos_;
      skipSpace();
      if (pos_ >= s_.size()) return false;
      if (starts("/>")) {
        pos_ += 2;
        return true;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (pos_ == before) return false;  // attributes are separated by whitespace
      std::string key;
      if (!name(key)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '=') return false;
      ++pos_;
      skipSpace();
      // Either quote may open a value and only the same quote closes it, so the other kind may
      // appear raw inside.
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return false;
      const char quote = s_[pos_++];
      std::string value;
      while (pos_ < s_.size() && s_[pos_] != quote) {
        if (s_[pos_] == '<') return false;
        if (s_[pos_] == '&') {
          if (!reference(value)) return false;
        } else {
          value += s_[pos_++];
        }
      }
      if (pos_ >= s_.size()) return false;
      ++pos_;
      // A repeated attribute name fails the document, which is why attribute() can stop at the
      // first match.
      if (node.attribute(key) != nullptr) return false;
      node.attributes.emplace_back(std::move(key), std::move(value));
    }
    // Text, references, comments and child elements may come in any order until the matching end
    // tag; text on both sides of a child is joined, so <a>x<b/>y</a> gives "xy".
    for (;;) {
      if (pos_ >= s_.size()) return false;
      if (starts("</")) {
        pos_ += 2;
        std::string closing;
        if (!name(closing) || closing != node.name) return false;
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '>') return false;
        ++pos_;
        return true;
      }
      if (starts("<!--")) {
        if (!comment()) return false;
        continue;
      }
      // CDATA, document types and processing instructions fail here; comments were handled just
      // above.
      if (starts("<!") || starts("<?")) return false;
      if (s_[pos_] == '<') {
        node.children.emplace_back();
        if (!element(node.children.back(), depth + 1)) return false;
        continue;
      }
      if (s_[pos_] == '&') {
        if (!reference(node.text)) return false;
        continue;
      }
      node.text += s_[pos_++];
    }
  }

  std::string_view s_;
  XmlLimits limits_;
  std::size_t pos_ = 0;
  std::size_t nodes_ = 0;
};

}  // namespace

std::optional<XmlNode> ParseXml(std::string_view text, XmlLimits limits) { return Reader(text, limits).document(); }

// Escapes all five special characters, so the result fits single-quoted attributes too; every
// other byte passes through unchanged.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qv::pkg
