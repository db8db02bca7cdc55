// Cross-checks against independent implementations: a script of ours run by
// Debian's python3 (which has the packages it imports) in a folder of the
// test's own. Skipped on Windows, which has neither.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "test_paths.h"

namespace corvale::proto::testing {

template <class Base = ::testing::Test>
class PythonScriptTest : public Base {
 protected:
  // `script` lies beside the tests; `package` is what it needs from Debian.
  PythonScriptTest(const std::string& script, std::string package)
      : script_(std::string(CORVALE_SOURCE_DIR) + "/tests/proto/" + script),
        package_(std::move(package)) {}

  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "needs Debian's " << package_;
#else
    char tmpl[] = "/tmp/proto-crosscheck-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
#endif
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs the script with `args`, shell redirections allowed (bounded in
  // time); returns its standard output.
  std::string RunScript(const std::string& args) {
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string cmd = "timeout 60 /usr/bin/python3 " + script_ + " " + args + " >" + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::filesystem::path dir_;

 private:
  std::string script_, package_;
};

}  // namespace corvale::proto::testing
