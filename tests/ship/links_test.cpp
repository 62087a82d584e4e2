// The shared libraries each binary asks the dynamic linker for: the programs
// need the C library (lumo-sensors libsensors too), the plug-in needs nothing;
// the probes' README says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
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

// The probes' README says what each probe needs at run time, by library file
// name: exactly the libraries the probes name, each said of the probes that
// need it.
TEST(Links, TheProbesReadmeNamesTheLibrariesEachProbeNeeds) {
  if (SPORN_SANITIZED) GTEST_SKIP() << "sanitized programs also need the sanitizer runtimes";
  std::string readme;
  ASSERT_TRUE(sporn::test::read_file(std::string(SPORN_SOURCE_DIR) + "/probes/README.md", &readme));
  const size_t from = readme.find("\nAt run time ");
  ASSERT_NE(from, std::string::npos) << "no paragraph on what the probes need at run time";
  std::string claim = readme.substr(from + 1, readme.find("\n\n", from + 1) - from - 1);
  for (char& c : claim)
    if (c == '\n') c = ' ';
  // The claim's clauses, each naming probes and what they need.
  std::vector<std::string> clauses;
  for (size_t at = 0, end; at < claim.size(); at = end + 1) {
    end = claim.find(';', at);
    if (end == std::string::npos) end = claim.size();
    clauses.push_back(claim.substr(at, end - at));
  }
  const std::regex soname("lib[a-z0-9_+-]+\\.so\\.[0-9]+");
  std::set<std::string> named;
  for (auto it = std::sregex_iterator(claim.begin(), claim.end(), soname); it != std::sregex_iterator(); ++it)
    named.insert(it->str());
  std::set<std::string> needed_by_some;
  for (const std::string probe : {"lumo-load", "lumo-netdev", "lumo-apache", "lumo-sensors"}) {
    std::vector<std::string> needed;
    std::string why;
    ASSERT_TRUE(sporn::test::needed_libraries(sporn::test::built(probe), &needed, &why)) << why;
    std::string clause;
    for (const std::string& c : clauses)
      if (c.find("`" + probe + "`") != std::string::npos) clause = c;
    ASSERT_NE(clause, "") << "the README doesn't say what " << probe << " needs: " << claim;
    for (const std::string& library : needed) {
      needed_by_some.insert(library);
      // The C library is every probe's; the others are named in the probe's own clause.
      if (library != "libc.so.6") {
        EXPECT_NE(clause.find(library), std::string::npos) << probe << " needs " << library << "; the README: " << claim;
      }
    }
    for (const std::string& library : named) {
      if (library != "libc.so.6" && clause.find(library) != std::string::npos) {
        EXPECT_NE(std::find(needed.begin(), needed.end(), library), needed.end())
            << "the README says " << probe << " needs " << library << ", which it doesn't name";
      }
    }
  }
  EXPECT_EQ(named, needed_by_some) << claim;
}

}  // namespace
