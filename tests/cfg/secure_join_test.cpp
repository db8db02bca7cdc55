// cv1s join strings: the pinned relay key, its errors and masking, and where
// the key goes in the saved config.
#include <gtest/gtest.h>

#include "cfg/config.h"
#include "cfg/join.h"
#include "cfg/startup.h"
#include "common/base64.h"

namespace corvale::cfg {
namespace {

// 32 bytes 0x00..0x1f.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(SecureJoin, KeyIsTheBase64urlOfThirtyTwoBytes) {
  auto key = DecodeKey32(kKey);
  ASSERT_TRUE(key);
  for (std::size_t i = 0; i < key->size(); ++i) EXPECT_EQ((*key)[i], i);
  EXPECT_EQ(EncodeBase64Url(*key), kKey);
}

TEST(SecureJoin, ParsesOrNamesWhatIsWrongWithTheKey) {
  struct Case {
    std::string text;
    std::string relay, secret, key;  // on success
    std::string error;               // a prefix of the error
  } cases[] = {
      {"cv1s://s3cret@relay.example:7777/" + kKey, "relay.example:7777", "s3cret", kKey, ""},
      {"CV1S://s@[::1]:7/" + kKey, "[::1]:7", "s", kKey, ""},
      {"cv1s://s@h:1", "", "", "", "bad relay key: missing"},
      {"cv1s://s@h:1/", "", "", "", "bad relay key: missing"},
      {"cv1s://s@h:1/" + kKey.substr(1), "", "", "", "bad relay key: 42 characters, want 43"},
      {"cv1s://s@h:1/" + kKey + "=", "", "", "", "bad relay key: not base64url"},
      {"cv1s://s@h:1/" + kKey.substr(0, 42) + "+", "", "", "", "bad relay key: not base64url"},
      // The last character carries 4 unused bits, which must be zero.
      {"cv1s://s@h:1/" + kKey.substr(0, 42) + "9", "", "", "", "bad relay key: \""},
      {"cv1s://s@/" + kKey, "", "", "", "missing host:port"},
      // The plaintext scheme still ignores a path, as it always did.
      {"cv1://s@h:1/" + kKey, "h:1", "s", "", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseJoin(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->relay, c.relay) << c.text;
      EXPECT_EQ(r->secret, c.secret) << c.text;
      EXPECT_EQ(r->relayKey, c.key) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    }
  }
}

TEST(SecureJoin, MaskHidesTheSecretAndKeepsTheKey) {
  EXPECT_EQ(Mask("cv1s://abc@h:1/" + kKey), "cv1s://\u2022\u2022\u2022@h:1/" + kKey);
}

TEST(SecureJoin, KeyIsSavedAsOneExtraLineAndReadBack) {
  const Config with{"h:1", "s", "t", kKey};
  const std::string text = Encode(with);
  EXPECT_EQ(text, "relay = \"h:1\"\nsecret = \"s\"\ntheme = \"t\"\nrelay_key = \"" + kKey + "\"\n");
  auto back = Decode(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, with);
  // Without a key the file keeps its three lines.
  EXPECT_EQ(Encode(Config{"h:1", "s", "t"}), "relay = \"h:1\"\nsecret = \"s\"\ntheme = \"t\"\n");
  auto damaged = Decode("relay = \"h:1\"\nrelay_key = \"short\"\n");
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().text().find("bad relay key"), std::string::npos);
}

TEST(SecureJoin, EveryStartPathCarriesTheKey) {
  const std::string join = "cv1s://s@h:1/" + kKey;
  const auto started = [](const Step& step) {
    const auto* s = std::get_if<StartWith>(&step);
    return s ? s->options.InitialRelayKey + "|" + (s->save ? s->save->RelayKey : "-") : "none";
  };
  const auto saved = [&]() -> Result<Config> { return Config{"h:1", "s", "t", kKey}; };
  EXPECT_EQ(started(Decide("corvale", {join}, {}, {}, nullptr)), kKey + "|" + kKey);
  EXPECT_EQ(started(Decide("corvale", {}, {join, ""}, {}, nullptr)), kKey + "|" + kKey);
  EXPECT_EQ(started(AfterSignup(Result<std::string>(join), true)), kKey + "|" + kKey);
  EXPECT_EQ(started(Decide("corvale", {}, {}, {}, saved)), kKey + "|-");
  auto bad = Decide("corvale", {"cv1s://s@h:1/no+pe"}, {}, {}, nullptr);
  ASSERT_TRUE(std::holds_alternative<ExitWith>(bad));
  EXPECT_EQ(std::get<ExitWith>(bad).err,
            "bad join string: bad relay key: not base64url (A-Z a-z 0-9 - _)\n");
}

}  // namespace
}  // namespace corvale::cfg
