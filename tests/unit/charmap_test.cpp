// The terminal's character maps.
#include "proto/charmap.h"

#include <gtest/gtest.h>

#include <string>

using namespace tool::charmap;

// Each row is parsed and applied on its own, so a failure points at one rule or one ordering. In
// the "crcrlf+lfcrlf" row two bytes become four: the CR and the LF are each expanded once.
TEST(Charmap, EachRuleAndTheirOrder) {
    struct {
        const char* rules;
        std::string in, out;
    } cases[] = {
        {"none", "a\rb\nc\x08\x7f", "a\rb\nc\x08\x7f"},
        {"crlf", "a\r\n", "a\n\n"},
        {"crcrlf", "a\rb", "a\r\nb"},
        {"igncr", "a\r\nb", "a\nb"},
        {"lfcr", "a\nb", "a\rb"},
        {"lfcrlf", "a\r\n", "a\r\r\n"},  // what a rule gives is not mapped again
        {"ignlf", "a\r\n", "a\r"},
        {"bsdel", "\x08\x7f", "\x7f\x7f"},
        {"delbs", "\x08\x7f", "\x08\x08"},
        {"crcrlf+lfcrlf", "\r\n", "\r\n\r\n"},
        {"crlf+crcrlf", "\r", "\n"},  // of two for one character, the first holds
        {"bsdel+delbs", "\x08\x7f", "\x7f\x08"},
    };
    for (auto& c : cases) {
        unsigned rules = 0;
        std::string error;
        ASSERT_TRUE(parse(c.rules, rules, error)) << c.rules << ": " << error;
        std::string out;
        apply(rules, reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(), out);
        EXPECT_EQ(out, c.out) << c.rules;
        // most() has to bound the output for a given input length. The row that doubles its input
        // needs most(2) to be at least 4.
        EXPECT_LE(out.size(), most(c.in.size()));
    }
}

TEST(Charmap, ParsesWhatItDescribesAndRefusesUnknownRules) {
    unsigned rules = 0;
    std::string error;
    // The rules go in as delbs+crcrlf and come out the other way round, because the text is
    // rebuilt from the parsed value in a fixed order.
    ASSERT_TRUE(parse("delbs+crcrlf", rules, error));
    EXPECT_EQ(describe(rules), "crcrlf+delbs");
    ASSERT_TRUE(parse("", rules, error));
    EXPECT_EQ(describe(rules), "none");
    struct {
        const char* text;
        const char* bad;
    } refused[] = {{"crnl", "crnl"},           {"crlf+", ""},       {"+crlf", ""}, {"CRLF", "CRLF"},
                   {"crlf,lfcr", "crlf,lfcr"}, {"lfcr+x+crlf", "x"}};
    for (auto& r : refused) {
        // The "?" shows whether parse() wrote the name at all: a stray plus sign must be reported
        // as an empty rule, not left unreported.
        std::string bad = "?";
        EXPECT_FALSE(parse(r.text, rules, bad)) << r.text;
        EXPECT_EQ(bad, r.bad) << r.text;
    }
    EXPECT_NE(std::string(names()).find("crcrlf"), std::string::npos);
}
