// The shared libraries each binary asks the dynamic linker for: the programs
// need the C library (lumo-sensors libsensors too), the plug-in needs nothing.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "needed.h"

namespace {

struct Links {
  std::string file;                 // a program of the build, or a path
  bool program;                     // sanitized programs also need the sanitizer runtimes
  std::vector<std::string> needed;  // patterns of the NEEDED entries, in order
};

TEST(Links, EachBinaryNeedsOnlyItsLibraries) {
  const Links table[] = {
      {"kelvor", true, {R"(libc\.so\.6)"}},
      {"lumo-load", true, {R"(libc\.so\.6)"}},
      {"lumo-netdev", true, {R"(libc\.so\.6)"}},
      {"lumo-apache", true, {R"(libc\.so\.6)"}},
      {"lumo-sensors", true, {R"(libsensors\.so\.\d+)", R"(libc\.so\.6)"}},
      {std::string(SPORN_PLUGIN_BUILD_DIR) + "/" + SPORN_OWNER_PLUGIN_FILE, false, {}},
  };
  for (const Links& l : table) {
    if (l.program && SPORN_SANITIZED) continue;
    const std::string path = l.program ? sporn::test::built(l.file) : l.file;
    std::vector<std::string> names;
    std::string why;
    ASSERT_TRUE(sporn::test::needed_libraries(path, &names, &why)) << why;
    ASSERT_EQ(names.size(), l.needed.size()) << l.file << ": " << testing::PrintToString(names);
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_TRUE(std::regex_match(names[i], std::regex(l.needed[i]))) << l.file << ": " << names[i];
  }
}

}  // namespace
