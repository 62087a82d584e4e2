// lumo-sensors' command line and what the built program links.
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

}  // namespace
