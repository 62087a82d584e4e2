// The manual pages as the build renders them: one for every deliverable, each
// formatting cleanly with groff's warnings on and through man(1) itself.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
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

// The words of `text`, split at white space.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// "-p port" for "[-p port]", "-q" for "-q": each option of a usage text with
// the word that names its argument.
std::vector<std::string> usage_options(const std::string& usage) {
  std::vector<std::string> words = words_of(usage), options;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool opens = words[i].starts_with('[');
    const std::string word = words[i].substr(opens ? 1 : 0);
    if (word.size() < 2 || word[0] != '-' || !std::isalpha(static_cast<unsigned char>(word[1]))) continue;
    if (word.ends_with(']') || !opens || i + 1 == words.size() || !words[i + 1].ends_with(']'))
      options.push_back(word.substr(0, word.ends_with(']') ? word.size() - 1 : word.size()));
    else
      options.push_back(word + " " + words[i + 1].substr(0, words[i + 1].size() - 1));
  }
  return options;
}

// A synopsis that names an option's argument otherwise than the usage text
// sends the reader looking for two things.
TEST(ManualPages, SynopsisNamesEachOptionAsTheUsageTextDoes) {
  const std::vector<std::vector<std::string>> usage_runs = {
      {"lumo-load", "-x"}, {"lumo-apache"}, {"lumo-sensors"}};
  for (std::vector<std::string> argv : usage_runs) {
    const std::string program = argv[0];
    argv[0] = sporn::test::built(program);
    RunResult r = run(argv);
    size_t at = r.err.find("Usage: ");
    ASSERT_NE(at, std::string::npos) << program << ": " << r.err;
    const std::vector<std::string> options = usage_options(r.err.substr(at));
    EXPECT_FALSE(options.empty()) << r.err;
    RunResult shown = format_with_man(std::string(SPORN_MAN_DIR) + "/" + program + ".1");
    ASSERT_EQ(shown.status, 0) << shown.err;
    size_t from = shown.out.find("\nSYNOPSIS\n");
    size_t to = shown.out.find("\nDESCRIPTION\n");
    ASSERT_LT(from, to) << shown.out;
    std::string synopsis;
    for (const std::string& word : words_of(shown.out.substr(from, to - from))) synopsis += word + " ";
    for (const std::string& option : options)
      EXPECT_NE(synopsis.find(option + (option.find(' ') == std::string::npos ? "" : "]")), std::string::npos)
          << program << "'s synopsis lacks \"" << option << "\" of its usage text: " << synopsis;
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

// The README's tool table shows an operand without brackets only where the program
// can't run without one.
TEST(Readme, ToolTableBracketsTheOperandsAProgramRunsWithout) {
  std::string readme;
  ASSERT_TRUE(sporn::test::read_file(std::string(SPORN_SOURCE_DIR) + "/README.md", &readme));
  for (const std::string program : {"patprune", "pathfold", "lumo-load", "lumo-netdev", "lumo-apache", "lumo-sensors"}) {
    const std::string row_start = "\n| `" + program + "` | `";
    const size_t row = readme.find(row_start);
    ASSERT_NE(row, std::string::npos) << "no row for " << program;
    const size_t from = row + row_start.size();
    std::string invocation = readme.substr(from, readme.find('`', from) - from);
    std::string unbracketed;
    int depth = 0;
    for (char c : invocation) {
      if (c == '[') ++depth;
      if (depth == 0) unbracketed += c;
      if (c == ']') --depth;
    }
    bool required = false;
    for (const std::string& word : words_of(unbracketed))
      required = required || (std::isupper(static_cast<unsigned char>(word[0])) && word != program);
    RunResult r = run({sporn::test::built(program)});
    EXPECT_TRUE(r.exited) << program;
    EXPECT_EQ(r.status != 0, required) << program << " ends with status " << r.status
                                       << " without operands; the README shows " << invocation;
  }
}

// What Debian's build hands lumo-sensors as its configuration is the file the
// READMEs and the package's description name.
TEST(Readme, NamesTheSensorsConfigurationOfTheDebianBuild) {
  std::string rules;
  ASSERT_TRUE(sporn::test::read_file(std::string(SPORN_SOURCE_DIR) + "/debian/rules", &rules));
  const std::string option = "-DSENSORS_CONFIG_FILE=";
  const size_t at = rules.find(option);
  ASSERT_NE(at, std::string::npos);
  const std::string file = words_of(rules.substr(at + option.size()))[0];
  for (const std::string text : {"probes/README.md", "README.md", "debian/control", "debian/sporn-probes.README.Debian"}) {
    std::string content;
    ASSERT_TRUE(sporn::test::read_file(std::string(SPORN_SOURCE_DIR) + "/" + text, &content));
    EXPECT_NE(content.find(file), std::string::npos) << text << " doesn't name " << file;
  }
}

std::string page_test_name(const testing::TestParamInfo<Page>& info) {
  std::string name = info.param.file;
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManualPage, testing::ValuesIn(pages()), page_test_name);

}  // namespace
