// The corvale-relay program: where its secret comes from, and its exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_harness.h"

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary config home, so relay state files never leak between tests.
class RelayProgram : public ::testing::Test {
 protected:
  // The secret environment variable is always set, to the given value or to the default.
  std::vector<std::string> Env(const std::string& secretEnv = "") {
    return {"XDG_CONFIG_HOME=" + cfg_.string(), "CORVALE_RELAY_SECRET=" + secretEnv};
  }
  static std::string SecretOf(const std::string& join) {
    return join.substr(6, join.rfind('@') - 6);
  }
  const std::vector<std::string> listen_{"-listen", "127.0.0.1:0", "-public-host", "127.0.0.1"};
  TempDir tmp_;
  // Declared after tmp_, so it is initialised from an already constructed temp dir.
  const fs::path cfg_ = tmp_.path();
};

// Each relay lives in its own scope, so the first has exited before the second starts.
TEST_F(RelayProgram, GeneratedSecretIsKeptAcrossRestarts) {
  std::string first, second;
  {
    RelayProcess r(listen_, Env());
    ASSERT_TRUE(r.ok());
    first = SecretOf(r.Join());
  }
  // A generated secret is 32 characters long.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_TRUE(fs::exists(cfg_ / "corvale-lite" / "relay.toml"));
  {
    RelayProcess r(listen_, Env());
    ASSERT_TRUE(r.ok());
    second = SecretOf(r.Join());
  }
  EXPECT_EQ(first, second);
}

TEST_F(RelayProgram, SecretPrecedence) {
  {
    RelayProcess r(listen_, Env("from-env"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(SecretOf(r.Join()), "from-env");
  }
  auto args = listen_;
  args.insert(args.end(), {"-secret", "from-flag"});
  // With both an environment secret and a flag given, the flag wins.
  RelayProcess r(args, Env("from-env"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(SecretOf(r.Join()), "from-flag");
  // Neither wrote a secret: the file holds the relay's key alone.
  const std::string text = ReadAll((cfg_ / "corvale-lite" / "relay.toml").string());
  // The file must begin with the key line.
  EXPECT_EQ(text.rfind("key = \"", 0), 0u) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // The join string it printed lets an agent in.
  Agent a(client::Config{r.Addr(), "from-flag", "precedence"});
  EXPECT_TRUE(a.WaitStatus(client::StatusConnected));
}

// -h exits 0, bad flags or flag values exit 2, and a listen address already held by another socket
// exits 1.
TEST_F(RelayProgram, ExitCodes) {
  Listener busy;
  ASSERT_TRUE(busy.ok());
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"-h"}, 0},
      {{"-no-such-flag"}, 2},
      {{"-ports", "9-1"}, 2},
      {{"-listen", "127.0.0.1:" + std::to_string(busy.Port()), "-secret", "s"}, 1},
  };
  for (const auto& c : cases) {
    RelayProcess r(c.args, Env());
    // None of these cases leaves a running relay, so ok() must be false.
    EXPECT_FALSE(r.ok()) << c.args[0];
    int status = r.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << c.args[0];
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args[0];
  }
}

TEST_F(RelayProgram, UnusableSecretFileStopsTheStart) {
  fs::create_directories(cfg_ / "corvale-lite");
  // A secret that is a number, not a string, must stop the relay with exit 1.
  std::ofstream(cfg_ / "corvale-lite" / "relay.toml") << "secret = 42\n";
  RelayProcess r(listen_, Env());
  EXPECT_FALSE(r.ok());
  int status = r.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace corvale::testing
