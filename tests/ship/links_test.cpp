// The shared libraries each binary asks the dynamic linker for: the programs
// need the C library (lumo-sensors libsensors too), the plug-in needs nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "needed.h"

namespace {

struct Links {
  std::string file;                 // a program of the build, or a path
  bool program;                     // sanitized programs also need the sanitizer runtimes
  std::vector<std::string> needed;  // the NEEDED entries in order; a final "#" stands for a version number
};

bool is_entry(const std::string& entry, const std::string& expected) {
  if (!expected.ends_with('#')) return entry == expected;
  const std::string stem = expected.substr(0, expected.size() - 1);
  return entry.size() > stem.size() && entry.starts_with(stem) &&
         entry.find_first_not_of("0123456789", stem.size()) == std::string::npos;
}

TEST(Links, EachBinaryNeedsOnlyItsLibraries) {
  const Links table[] = {
      {"kelvor", true, {"libc.so.6"}},
      {"lumo-load", true, {"libc.so.6"}},
      {"lumo-netdev", true, {"libc.so.6"}},
      {"lumo-apache", true, {"libc.so.6"}},
      {"lumo-sensors", true, {"libsensors.so.#", "libc.so.6"}},
      {std::string(SPORN_PLUGIN_BUILD_DIR) + "/" + SPORN_OWNER_PLUGIN_FILE, false, {}},
  };
  for (const Links& l : table) {
    if (l.program && SPORN_SANITIZED) continue;
    const std::string path = l.program ? sporn::test::built(l.file) : l.file;
    std::vector<std::string> found;
    std::string why;
    ASSERT_TRUE(sporn::test::needed_libraries(path, &found, &why)) << why;
    ASSERT_EQ(found.size(), l.needed.size()) << l.file << ": " << testing::PrintToString(found);
    for (size_t i = 0; i < found.size(); ++i)
      EXPECT_TRUE(is_entry(found[i], l.needed[i])) << l.file << ": " << found[i];
  }
}

}  // namespace
