// lumo-sensors' command line and what the built program links.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using sporn::test::built;
using sporn::test::RunResult;
using sporn::test::run;

constexpr char USAGE[] = "Usage: lumo-sensors [-m multiplier] chip label [chip label]\n";
static_assert(sizeof USAGE - 1 == 60);

TEST(SensorsCommandLine, WrongArgumentsGiveUsageAndStatusOne) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"testchip-*"},
      {"testchip-*", "Core", "dummy"},
      {"testchip-*", "Core", "dummy", "x", "y"},
      {"-m", "10"},
      {"-m", "10", "testchip-*", "Core", "dummy"},
      {"-m"},
      {"-x", "testchip-*", "Core"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {built("lumo-sensors")};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = run(argv);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(USAGE)) << r.err;
    EXPECT_EQ(r.status, 1);
  }
  // Only getopt's complaint about a bad option may come before the usage text.
  EXPECT_EQ(run({built("lumo-sensors"), "a", "b", "c"}).err, USAGE);
}

TEST(SensorsBinary, NeedsOnlyTheCLibraryAndLibsensors) {
  if (SPORN_SANITIZED) GTEST_SKIP() << "sanitizer runtimes are needed in this build";
  RunResult r = run({"/usr/bin/readelf", "-d", built("lumo-sensors")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> needed;
  const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), entry), end; it != end; ++it)
    needed.insert((*it)[1]);
  EXPECT_EQ(needed.erase("libc.so.6"), 1u) << r.out;
  ASSERT_EQ(needed.size(), 1u) << r.out;
  EXPECT_TRUE(std::regex_match(*needed.begin(), std::regex(R"(libsensors\.so\.\d+)"))) << r.out;
}

}  // namespace
