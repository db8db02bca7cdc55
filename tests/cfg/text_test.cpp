#include <gtest/gtest.h>

#include "cfg/text.h"

namespace corvale::cfg {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"cv1://s@h:1\n", "cv1://s@h:1"},
      {"\r\n\n  cv1://s@h:1 \t\r\n\n", "cv1://s@h:1"},
      {"a b", "a b"},
      {" \t\n\v\f\r", ""},
      {"", ""},
      // no-break space, en quad, ideographic space, next line
      {"\xC2\xA0\xE2\x80\x80x\xE3\x80\x80\xC2\x85", "x"},
      // zero-width space (U+200B) is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // invalid UTF-8 and a cut sequence stay
      {" \xFFx\xE3\x80 ", "\xFFx\xE3\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvale::cfg
