#include "helper/exchange/contract/pattern.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using qv::configuration::detail::Pattern;

TEST(PatternTest, WholeMatchTriesEveryAlternative) {
  // A whole match must not settle for the first alternative that matches a prefix.
  const Pattern pattern("a|ab", Pattern::Mode::Whole);
  EXPECT_TRUE(pattern.matches("ab"));
  EXPECT_TRUE(pattern.matches("a"));
  EXPECT_FALSE(pattern.matches("abc"));
  EXPECT_FALSE(pattern.matches("xab"));
  EXPECT_FALSE(pattern.matches(""));
}

TEST(PatternTest, EndMeansTheVeryEnd) {
  const Pattern whole("[0-9]+", Pattern::Mode::Whole);
  EXPECT_TRUE(whole.matches("123"));
  EXPECT_FALSE(whole.matches("123\n"));
  const Pattern anchored("^[0-9]+$", Pattern::Mode::Search);
  EXPECT_TRUE(anchored.matches("123"));
  EXPECT_FALSE(anchored.matches("123\n"));
  EXPECT_FALSE(anchored.matches("x\n123"));
}

TEST(PatternTest, WorksOnBytes) {
  const Pattern any("^[^?#\\s]*$", Pattern::Mode::Search);
  EXPECT_TRUE(any.matches("\xC3\xA9\xFF\x80"));  // any byte, valid UTF-8 or not
  EXPECT_FALSE(any.matches("a\x0B" "b"));         // vertical tab is white space
  const Pattern digits("^\\d+$", Pattern::Mode::Search);
  EXPECT_FALSE(digits.matches("\xD9\xA3"));  // ARABIC-INDIC DIGIT THREE is not a digit here
  EXPECT_TRUE(digits.matches(std::string(1, '7')));
}

TEST(PatternTest, SearchFindsAnywhere) {
  const Pattern pattern("-----BEGIN [A-Z ]*PRIVATE KEY-----", Pattern::Mode::Search);
  EXPECT_TRUE(pattern.matches("x -----BEGIN PRIVATE KEY----- y"));
  EXPECT_FALSE(pattern.matches("-----BEGIN rsa PRIVATE KEY-----"));
}

TEST(PatternTest, GivingUpIsNotANoMatch) {
  const Pattern pattern("^(a|aa)+$", Pattern::Mode::Search);
  EXPECT_TRUE(pattern.matches(std::string(20, 'a')));
  EXPECT_THROW((void)pattern.matches(std::string(200, 'a') + "b"), std::runtime_error);
}

TEST(PatternTest, BadPatternIsAProgrammingError) {
  EXPECT_THROW(Pattern("(", Pattern::Mode::Whole), std::logic_error);
}

}  // namespace
