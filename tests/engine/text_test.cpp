/*
 * Tests three UTF-8 helpers. Validation must reject overlong forms, surrogates, code points above
 * U+10FFFF, cut-short sequences and stray bytes. Trimming removes Unicode white space at both
 * ends, keeps inner blanks and stops at the first invalid byte. Replacement swaps invalid bytes
 * for U+FFFD, so the result always validates.
 */
#include "engine/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::engine {
namespace {

TEST(EngineText, ValidUTF8) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xC0\xAF", false},             // overlong "/"
      {"\xE0\x80\xAF", false},         // overlong "/"
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // beyond U+10FFFF
      {"\xE2\x80", false},             // cut short
      {"\x80", false},                 // a lone continuation
      {"a\xFF", false},
  };
  // U+10FFFF is the highest accepted code point; one step beyond it is refused.
  for (const auto& c : cases) EXPECT_EQ(QVValidUTF8(c.text), c.valid) << c.text;
}

TEST(EngineText, TrimsUnicodeBlanksAtBothEnds) {
  const struct {
    std::string text, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  abc \n", "abc"},
      {"\xE3\x80\x80\xC2\xA0 abc\xE2\x80\xA8\xC2\x85\r\n", "abc"},  // U+3000, U+00A0 .. U+2028, U+0085
      {"a \xE2\x80\x83 b", "a \xE2\x80\x83 b"},                       // inner blanks stay
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},                   // U+200B is not white space
      {" abc\xFF ", "abc\xFF "},                                      // trimming stops at a byte that is not UTF-8
      {" \xFF" "abc", "\xFF" "abc"},
  };
  // The trim result is copied into a std::string so it can be compared with the expected text.
  for (const auto& c : cases) EXPECT_EQ(std::string(QVTrimBlanks(c.text)), c.trimmed) << c.text;
}

TEST(EngineText, ReplacesWhatIsNotUTF8) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"/private/tmp/assets", "/private/tmp/assets"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xE2\x80", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Each invalid byte becomes its own U+FFFD: the two-byte overlong slash gives two, and the two
    // bytes of a cut-short three-byte sequence also give two.
    const std::string text = QVUTF8Text(c.bytes);
    EXPECT_EQ(text, c.text) << c.bytes;
    EXPECT_TRUE(QVValidUTF8(text));
  }
}

}  // namespace
}  // namespace qv::engine
