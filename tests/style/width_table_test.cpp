// The width table compiled into the Windows build must measure exactly like
// utf8proc does on Linux, over every code point, and must be what the
// generator makes from the installed Unicode data.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <filesystem>

#include "style/ansi.h"
#include "style/width.h"
#include "support/files.h"
#include "test_paths.h"

namespace corvale::style {
namespace {

using corvale::testing::ReadAll;

TEST(WidthTable, EqualsUtf8procForEveryCodePoint) {
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
    const int want = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    const int got = detail::TableRuneWidth(cp);
    if (got != want && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << ": table " << got
                    << ", utf8proc " << want;
    }
    ASSERT_EQ(RuneWidth(cp), want);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(WidthTable, CommittedTableMatchesGenerator) {
  const std::filesystem::path data = "/usr/share/unicode";
  if (!std::filesystem::exists(data / "UnicodeData.txt")) GTEST_SKIP() << "no unicode-data";
  const std::filesystem::path src = CORVALE_SOURCE_DIR;
  const std::filesystem::path out =
      std::filesystem::path(CORVALE_BINARY_DIR) / "width_table_regenerated.inc";
  const std::string cmd = "python3 '" + (src / "scripts/gen-width-table").string() + "' '" +
                          data.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(ReadAll(out.string()), ReadAll((src / "src/style/width_table.inc").string()))
      << "run scripts/gen-width-table and commit src/style/width_table.inc";
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace corvale::style
