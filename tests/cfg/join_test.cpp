#include <gtest/gtest.h>

#include "cfg/join.h"

namespace corvale::cfg {
namespace {

struct JoinCase {
  const char* name;
  std::string text;
  std::string relay;  // expected on success
  std::string secret;
  std::string error;  // expected error text; a trailing "*" matches a prefix
};

std::string Describe(const Result<Join>& r) {
  if (!r) return "error: " + r.error().text();
  return "relay=" + r->relay + " secret=" + r->secret;
}

class ParseJoinTable : public ::testing::TestWithParam<JoinCase> {};

TEST_P(ParseJoinTable, GivesRelayAndSecretOrExactError) {
  const JoinCase& c = GetParam();
  Result<Join> r = ParseJoin(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(r.ok()) << Describe(r);
    EXPECT_EQ(r->relay, c.relay);
    EXPECT_EQ(r->secret, c.secret);
    return;
  }
  ASSERT_FALSE(r.ok()) << Describe(r);
  if (c.error.back() == '*') {
    std::string prefix = c.error.substr(0, c.error.size() - 1);
    EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix) << r.error().text();
  } else {
    EXPECT_EQ(r.error().text(), c.error);
  }
}

const std::string kNotValid = "not a valid join string: parse ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJoinTable,
    ::testing::Values(
        JoinCase{"plain", "cv1://SECRET@relay.example:7777", "relay.example:7777", "SECRET", ""},
        JoinCase{"upper_scheme", "CV1://SECRET@HOST:7777", "HOST:7777", "SECRET", ""},
        JoinCase{"http_scheme", "http://s@h:1", "", "", "expected cv1:// scheme"},
        JoinCase{"bare_ip", "1.2.3.4:7777", "", "",
                 kNotValid + "\"1.2.3.4:7777\": first path segment in URL cannot contain colon"},
        JoinCase{"bare_name_reads_as_scheme", "relay.example:7777", "", "",
                 "expected cv1:// scheme"},
        JoinCase{"no_scheme", "relay.example", "", "", "expected cv1:// scheme"},
        JoinCase{"no_user_info", "cv1://h:7777", "h:7777", "", ""},
        JoinCase{"password_ignored", "cv1://user:pass@h:1", "h:1", "user", ""},
        JoinCase{"percent_decoded", "cv1://se%20cr%40t%C3%A9@h:1", "h:1", "se cr@t\xC3\xA9", ""},
        JoinCase{"at_in_user_info", "cv1://a@b@h:1", "h:1", "a@b", ""},
        JoinCase{"no_port", "cv1://s@h", "h", "s", ""},
        JoinCase{"empty_port", "cv1://s@h:", "h:", "s", ""},
        JoinCase{"no_host", "cv1://SECRET@", "", "", "missing host:port"},
        JoinCase{"nothing", "cv1://", "", "", "missing host:port"},
        JoinCase{"only_scheme", "cv1:", "", "", "missing host:port"},
        JoinCase{"only_path", "cv1:///x", "", "", "missing host:port"},
        JoinCase{"opaque", "cv1:h:7777", "h:7777", "", ""},
        JoinCase{"opaque_with_secret", "cv1:SECRET@h:7777", "SECRET@h:7777", "", ""},
        JoinCase{"opaque_query_dropped", "cv1:h:7777?x=1", "h:7777", "", ""},
        JoinCase{"path_query_fragment", "cv1://s@h:1/p/a%20th?q=1&r#frag", "h:1", "s", ""},
        JoinCase{"ipv6", "cv1://s@[::1]:7777", "[::1]:7777", "s", ""},
        JoinCase{"ipv6_no_port", "cv1://s@[2001:db8::1]", "[2001:db8::1]", "s", ""},
        JoinCase{"ipv6_zone", "cv1://s@[fe80::1%25eth0]:1", "[fe80::1%eth0]:1", "s", ""},
        JoinCase{"ipv6_unclosed", "cv1://s@[::1:7777", "", "",
                 kNotValid + "\"cv1://s@[::1:7777\": missing ']' in host"},
        JoinCase{"ipv6_bad_port", "cv1://s@[::1]x", "", "",
                 kNotValid + "\"cv1://s@[::1]x\": invalid port \"x\" after host"},
        JoinCase{"ipv6_not_an_address", "cv1://s@[zz]:1", "", "", kNotValid + "*"},
        JoinCase{"bad_port", "cv1://s@h:7x", "", "",
                 kNotValid + "\"cv1://s@h:7x\": invalid port \":7x\" after host"},
        JoinCase{"leading_space", " cv1://s@h:1", "", "", kNotValid + "\" cv1://s@h:1\": *"},
        JoinCase{"trailing_space", "cv1://s@h:1 ", "", "",
                 kNotValid + "\"cv1://s@h:1 \": invalid port \":1 \" after host"},
        JoinCase{"trailing_newline", "cv1://s@h:1\n", "", "",
                 kNotValid + "\"cv1://s@h:1\\n\": invalid control character in URL"},
        JoinCase{"control_in_fragment", "cv1://s@h:1#\x01", "", "", kNotValid + "*"},
        JoinCase{"space_in_host", "cv1://s@ho st:1", "", "",
                 kNotValid + "\"cv1://s@ho st:1\": invalid character \" \" in host name"},
        JoinCase{"bad_escape_user", "cv1://s%zz@h:1", "", "",
                 kNotValid + "\"cv1://s%zz@h:1\": invalid URL escape in userinfo"},
        JoinCase{"truncated_escape", "cv1://s%4@h:1", "", "",
                 kNotValid + "\"cv1://s%4@h:1\": invalid URL escape in userinfo"},
        JoinCase{"ascii_escape_in_host", "cv1://s@h%41:1", "", "",
                 kNotValid + "\"cv1://s@h%41:1\": invalid URL escape \"%41\""},
        JoinCase{"non_ascii_escape_in_host", "cv1://s@h%C3%A9:1", "h\xC3\xA9:1", "s", ""},
        JoinCase{"bad_user_info_char", "cv1://s{x@h:1", "", "",
                 kNotValid + "\"cv1://s{x@h:1\": invalid userinfo"},
        JoinCase{"bad_escape_in_path", "cv1://s@h:1/%x", "", "", kNotValid + "*"},
        JoinCase{"bad_escape_in_fragment", "cv1://s@h:1#%x", "", "",
                 kNotValid + "\"cv1://s@h:1#%x\": invalid URL escape \"%x\""},
        JoinCase{"empty", "", "", "", kNotValid + "\"\": empty url"},
        JoinCase{"colon_first", ":7777", "", "", kNotValid + "\":7777\": missing protocol scheme"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MaskCase {
  std::string text;
  std::string masked;
};

TEST(Mask, HidesEverythingBetweenSchemeAndLastAt) {
  const MaskCase cases[] = {
      {"cv1://SECRET@h:1", "cv1://\u2022\u2022\u2022\u2022\u2022\u2022@h:1"},
      {"cv1://u:p@h:1", "cv1://\u2022\u2022\u2022@h:1"},
      {"cv1://a@b@h:1", "cv1://\u2022\u2022\u2022@h:1"},
      // One bullet per character, not per byte.
      {"cv1://s\xC3\xA9\xE2\x82\xAC@h", "cv1://\u2022\u2022\u2022@h"},
      {"cv1://@h", "cv1://@h"},
      {"cv1://h:1", "cv1://h:1"},
      {"a@b://c", "a@b://c"},
      {"no shape here", "no shape here"},
      {"x cv1://s://t@h y", "x cv1://\u2022\u2022\u2022\u2022\u2022@h y"},
      {"", ""},
  };
  for (const MaskCase& c : cases) EXPECT_EQ(Mask(c.text), c.masked) << c.text;
}

TEST(Mask, ParseErrorQuotingTheTextShowsNoSecret) {
  auto r = ParseJoin("cv1://hunter2@relay:7x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("hunter2"), std::string::npos);
  std::string masked = Mask(r.error().text());
  EXPECT_EQ(masked,
            "not a valid join string: parse "
            "\"cv1://\u2022\u2022\u2022\u2022\u2022\u2022\u2022@relay:7x\": "
            "invalid port \":7x\" after host");
}

// A bad escape in the user information must not be quoted after the masked
// part: that would show pieces of the secret.
TEST(Mask, BadEscapeInSecretShowsNoPartOfIt) {
  for (const char* text : {"cv1://SEC%ZZRET@relay:1", "cv1://SECRET%4@relay:1",
                           "cv1://SE:PA%G1SS@relay:1", "cv1://SECRET%@relay:1#frag"}) {
    auto r = ParseJoin(text);
    ASSERT_FALSE(r.ok()) << text;
    const std::string masked = Mask(r.error().text());
    for (char c : masked)
      EXPECT_FALSE(c >= 'A' && c <= 'Z' && c != 'U' && c != 'R' && c != 'L') << masked;
  }
}

}  // namespace
}  // namespace corvale::cfg
