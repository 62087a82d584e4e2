// The manual pages as the build renders them: one for every deliverable, each
// formatting cleanly with groff's warnings on and through man(1) itself.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "text.h"
#include "ship_manifest.h"

namespace {

using sporn::test::lines_of;
using sporn::test::run;
using sporn::test::RunOptions;
using sporn::test::RunResult;

struct Page {
  std::string file;     // rendered name in the build's man directory
  std::string title;    // what the NAME line begins with
  bool has_exit_status; // a program's page (sections 1 and 8)
};

std::vector<Page> pages() {
  std::vector<Page> all;
  for (const std::string file : SPORN_SHIP_PAGES) {
    const std::string section = file.substr(file.rfind('.') + 1);
    all.push_back({file, file.substr(0, file.rfind('.')) + " - ", section == "1" || section == "8"});
  }
  return all;
}

void PrintTo(const Page& page, std::ostream* os) { *os << page.file; }

std::string page_path(const Page& page) { return std::string(SPORN_MAN_DIR) + "/" + page.file; }

RunResult format_with_man(const std::string& path) {
  RunOptions options;
  options.inherit_env = true;
  options.env = {"MANWIDTH=80", "LC_ALL=C.UTF-8", "MAN_KEEP_FORMATTING=", "MANPAGER=cat", "PAGER=cat"};
  return run({"/usr/bin/man", "--no-hyphenation", "--no-justification", "-l", path}, options);
}

// The first @NAME@ in `text`, or "" when there is none.
std::string unreplaced_variable(const std::string& text) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    size_t end = at + 1;
    while (end < text.size() && (std::isupper(static_cast<unsigned char>(text[end])) || text[end] == '_'))
      ++end;
    if (end > at + 1 && end < text.size() && text[end] == '@') return text.substr(at, end + 1 - at);
  }
  return "";
}

class ManualPage : public testing::TestWithParam<Page> {};

TEST_P(ManualPage, GroffReportsNoWarnings) {
  RunOptions options;
  options.inherit_env = true;
  RunResult r = run({"/usr/bin/groff", "-man", "-ww", "-z", page_path(GetParam())}, options);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_P(ManualPage, CompressedCopyHoldsTheSamePage) {
  std::string plain;
  ASSERT_TRUE(sporn::test::read_file(page_path(GetParam()), &plain));
  RunResult r = run({"/usr/bin/gzip", "-dc", page_path(GetParam()) + ".gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain);
}

TEST_P(ManualPage, ManShowsTheNameLineAndTheUsualSections) {
  const Page& page = GetParam();
  RunResult r = format_with_man(page_path(page));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(std::string("NAME\n       ") + page.title), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nDESCRIPTION\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nSEE ALSO\n"), std::string::npos);
  if (page.has_exit_status) {
    EXPECT_NE(r.out.find("\nSYNOPSIS\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nEXIT STATUS\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nEXAMPLES\n"), std::string::npos);
  }
}

// A placeholder that the build failed to fill in would reach the reader verbatim.
TEST_P(ManualPage, EveryBuildTimeValueIsFilledIn) {
  std::string text;
  ASSERT_TRUE(sporn::test::read_file(page_path(GetParam()), &text));
  EXPECT_EQ(unreplaced_variable(text), "") << "in " << GetParam().file;
  EXPECT_EQ(text.find("$<"), std::string::npos) << "unevaluated generator expression";
}


// What a program tells its caller must read the same in its page.
struct QuotedText {
  const char* page;
  std::vector<std::string> argv;  // argv[0] is a program of the build
  bool from_stderr;
  size_t skip_lines;              // leading lines that are not the quoted text
};

TEST(ManualPages, QuoteTheProgramsOwnUsageAndHelpTexts) {
  const QuotedText texts[] = {
      {"lumo-load.1", {"lumo-load", "-x"}, true, 1},
      {"lumo-apache.1", {"lumo-apache"}, true, 0},
      {"lumo-sensors.1", {"lumo-sensors"}, true, 0},
      {"owner.8", {"rulehost", "-d", SPORN_PLUGIN_BUILD_DIR, "-m", "owner", "-h"}, false, 9},
      {"owner.8",
       {"rulehost", "-d", SPORN_PLUGIN_BUILD_DIR, "-x", "-m", "owner", "--uid-owner", "root", "!", "--cmd-owner", "sshd"},
       false, 0},
  };
  for (const QuotedText& t : texts) {
    std::vector<std::string> argv = t.argv;
    argv[0] = sporn::test::built(argv[0]);
    RunResult r = run(argv);
    std::vector<std::string> said = lines_of(t.from_stderr ? r.err : r.out);
    ASSERT_GT(said.size(), t.skip_lines) << t.page << ": " << r.err;
    RunResult shown = format_with_man(std::string(SPORN_MAN_DIR) + "/" + t.page);
    ASSERT_EQ(shown.status, 0) << shown.err;
    for (size_t i = t.skip_lines; i < said.size(); ++i) {
      std::string line = said[i].substr(0, said[i].find_last_not_of(' ') + 1);
      if (line.empty()) continue;
      EXPECT_NE(shown.out.find("    " + line + "\n"), std::string::npos) << t.page << " lacks: " << line;
    }
  }
}

// A synopsis that names an option's argument otherwise than the usage text
// sends the reader looking for two things.
TEST(ManualPages, SynopsisNamesEachOptionAsTheUsageTextDoes) {
  const std::vector<std::vector<std::string>> usage_runs = {
      {"lumo-load", "-x"}, {"lumo-apache"}, {"lumo-sensors"}};
  const std::regex option(R"((^|[ \[])(-[A-Za-z])( [a-z][a-z-]*)?)");
  for (std::vector<std::string> argv : usage_runs) {
    const std::string program = argv[0];
    argv[0] = sporn::test::built(program);
    RunResult r = run(argv);
    size_t at = r.err.find("Usage: ");
    ASSERT_NE(at, std::string::npos) << program << ": " << r.err;
    const std::string usage = r.err.substr(at);
    RunResult shown = format_with_man(std::string(SPORN_MAN_DIR) + "/" + program + ".1");
    ASSERT_EQ(shown.status, 0) << shown.err;
    size_t from = shown.out.find("\nSYNOPSIS\n");
    size_t to = shown.out.find("\nDESCRIPTION\n");
    ASSERT_LT(from, to) << shown.out;
    const std::string synopsis =
        std::regex_replace(shown.out.substr(from, to - from), std::regex(R"(\s+)"), " ");
    int options = 0;
    for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it, ++options)
      EXPECT_NE(synopsis.find((*it)[2].str() + (*it)[3].str()), std::string::npos)
          << program << "'s synopsis lacks \"" << (*it)[2] << (*it)[3] << "\" of its usage text: " << synopsis;
    EXPECT_GT(options, 0) << usage;
  }
}

// A page written but declared by no deliverable would be neither built nor shipped.
TEST(ManualPages, EverySourcePageIsDeclared) {
  std::set<std::string> sources;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(SPORN_SOURCE_DIR) + "/man", error))
    if (entry.path().extension() == ".scd") sources.insert(entry.path().stem().string());
  ASSERT_FALSE(error) << error.message();
  const std::set<std::string> declared SPORN_SHIP_PAGES;
  EXPECT_EQ(sources, declared);
}

std::string page_test_name(const testing::TestParamInfo<Page>& info) {
  std::string name = info.param.file;
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManualPage, testing::ValuesIn(pages()), page_test_name);

}  // namespace
