/*
 * Checks the word splitting, the merging of spellings and the ranking with lambdas in place of a
 * tokenizer, so the token counts are chosen by each test. The splitting tests spell non-ASCII
 * characters as UTF-8 bytes to keep the source independent of its encoding.
 */
#include "transcriber/context_extractor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspur {
namespace {

using Words = std::vector<std::string>;

TEST(ContextExtractor, StripsPossessives) {
  EXPECT_EQ(ContextExtractor::strip_possessive("Acme's"), "Acme");
  EXPECT_EQ(ContextExtractor::strip_possessive("ACME'S"), "ACME");
  EXPECT_EQ(ContextExtractor::strip_possessive("Jones'"), "Jones");
  EXPECT_EQ(ContextExtractor::strip_possessive("Acme"), "Acme");
}

// "b2", "10am" and "COVID-19" fall out for their digits, "at" and "ab" for having fewer than three
// characters.
TEST(ContextExtractor, CandidateWordsDropShortWordsAndWordsWithDigits) {
  const std::string text =
      "O\xE2\x80\x99" "Brien\xE2\x80\x99s well-known \xE2\x80\x9CZ\xC3\xBCrich\xE2\x80\x9D "
      "plan\xE2\x80\x94" "b2 at 10am, COVID-19 'quoted' --flag ab";
  EXPECT_EQ(ContextExtractor::candidate_words(text),
            (Words{"O'Brien", "well-known", "Z\xC3\xBCrich", "plan", "quoted", "flag"}));
  // Other non-ASCII characters are word characters.
  EXPECT_EQ(ContextExtractor::candidate_words("\xC2\xAB" "Z\xC3\xBCrich\xC2\xBB"),
            (Words{"\xC2\xAB" "Z\xC3\xBCrich\xC2\xBB"}));
}

TEST(ContextExtractor, GroupsSpellingsByCaseAndRanksByFrequency) {
  auto three = [](const std::string&) { return size_t{3}; };
  // "Kubernetes" occurs twice and the other two spellings once each, so it represents the group.
  EXPECT_EQ(ContextExtractor::extract("Kubernetes kubernetes KUBERNETES Kubernetes", 5, three),
            Words{"Kubernetes"});

  // Equal totals: more tokens first, then the earlier representative.
  auto by_length = [](const std::string& phrase) { return phrase.size() > 6 ? size_t{4} : size_t{2}; };
  // The phrase arrives with a leading space: " Bravo" and " Alpha" have 6 bytes and get 2 tokens,
  // the longer two get 4. A limit of 0 selects the default.
  EXPECT_EQ(ContextExtractor::extract("Bravo Alpha Charlie Longword", 0, by_length),
            (Words{"Charlie", "Longword", "Bravo", "Alpha"}));
  EXPECT_EQ(ContextExtractor::extract("Bravo Alpha Charlie Longword", 2, by_length).size(), 2u);
}

TEST(ContextExtractor, WordsTheTokenizerWritesAsOneTokenAreNoKeyTerms) {
  auto one = [](const std::string&) { return size_t{1}; };
  auto zero = [](const std::string&) { return size_t{0}; };
  EXPECT_TRUE(ContextExtractor::extract("Kubernetes Terraform", 0, one).empty());
  EXPECT_TRUE(ContextExtractor::extract("Kubernetes Terraform", 0, zero).empty());
  EXPECT_TRUE(ContextExtractor::extract("Kubernetes Terraform", 0, nullptr).empty());
}

TEST(ContextExtractor, DefaultLimitIsTwoHundredTerms) {
  std::string text;
  // The suffix is i in base 26, lowest digit first: 1 gives "termb" and 26 gives "termab". All 250
  // words differ, so only the limit can reduce them to 200.
  for (int i = 0; i < 250; ++i) {
    text += "term";
    for (int k = i; k > 0; k /= 26) text += static_cast<char>('a' + k % 26);
    text += " ";
  }
  auto two = [](const std::string&) { return size_t{2}; };
  EXPECT_EQ(ContextExtractor::extract(text, 0, two).size(), 200u);
}

}  // namespace
}  // namespace larkspur
