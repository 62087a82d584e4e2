// Writes a deterministic model of a Debian system for the audit benchmark:
//   audit_bench_data paths COUNT    COUNT paths of installed and stray files
//   audit_bench_data patterns       1000 audit patterns covering most of them
//   audit_bench_data literals COUNT COUNT distinct paths of installed files, as package file lists hold them
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// Package names come from name(0) to name(135).
constexpr int PACKAGES = 136;
// Patterns cover only packages 0 to 123, so files of packages 124 to 135 stay unexplained.
constexpr int EXPLAINED_PACKAGES = 124;
constexpr int PATTERN_COUNT = 1000;

struct random_source {
  uint64_t state;
  uint32_t next() {
    // One step of a 64-bit linear congruential generator; multiplication and addition wrap modulo
    // 2^64.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Returns the top 31 bits of the state, which vary more than the low bits do.
    return static_cast<uint32_t>(state >> 33);
  }
  // Reduces by modulo, so n must be positive.
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

const char* const SYLLABLES[] = {"lib", "gtk", "py", "x", "core", "net", "ssl", "db", "gnu", "font",
                                 "util", "dev", "perl", "data", "tools", "mesa", "kde", "qt", "z",
                                 "crypt", "audio", "tex", "doc", "base", "sys"};
const char* const LANGS[] = {"de", "fr", "es", "it", "pt_BR", "ja", "zh_CN", "ru", "pl", "nl", "sv", "cs"};
const char* const DOC_FILES[] = {"copyright", "changelog.Debian.gz", "changelog.gz", "README.md",
                                 "NEWS.gz", "examples/sample.conf", "html/index.html"};
const char* const EXTS[] = {".py", ".json", ".txt", ".png", ".svg", ".xml", ".js"};

std::string name(int k) {
  // Seeded from k alone, so the same k always gives the same name.
  random_source r{static_cast<uint64_t>(k) * 7919 + 17};
  std::string s;
  int parts = 2 + r.below(2);
  for (int p = 0; p < parts; ++p) s += SYLLABLES[r.below(25)];
  // Two or three syllables followed by k % 97; for example, k = 100 ends in "3".
  return s + std::to_string(k % 97);
}

template <size_t N>
const char* one_of(random_source* r, const char* const (&list)[N]) {
  return list[r->below(static_cast<int>(N))];
}

std::string installed_path(random_source* r) {
  const std::string pkg = name(r->below(PACKAGES));
  const std::string file = name(r->below(PACKAGES * 40));
  // Cases 0 to 18 build installed files. Case 19 falls through to the stray forms below, so about
  // one path in 20 is stray.
  switch (r->below(20)) {
    case 0: return "/usr/bin/" + pkg;
    case 1: case 2: case 3: return "/usr/share/doc/" + pkg + "/" + one_of(r, DOC_FILES);
    case 4: case 5: {
      int section = 1 + r->below(8);
      return "/usr/share/man/man" + std::to_string(section) + "/" + file + "." + std::to_string(section) + ".gz";
    }
    case 6: case 7: return "/usr/share/locale/" + std::string(one_of(r, LANGS)) + "/LC_MESSAGES/" + pkg + ".mo";
    case 8: case 9: case 10:
      if (r->below(2))
        return "/usr/lib/python3/dist-packages/" + pkg + "/" + file + "/__pycache__/" + file + ".cpython-311.pyc";
      return "/usr/lib/python3/dist-packages/" + pkg + "/" + file + ".py";
    case 11: return "/usr/lib/x86_64-linux-gnu/lib" + pkg + ".so." + std::to_string(r->below(9)) + "." +
                    std::to_string(r->below(20));
    case 12: return "/usr/include/" + pkg + "/" + file + ".h";
    case 13: return "/etc/" + pkg + "/" + file + ".conf";
    case 14: return "/var/lib/dpkg/info/" + pkg + (r->below(2) ? ".list" : ".md5sums");
    case 15: case 16: case 17:
      return "/usr/share/" + pkg + "/" + file + "/" + name(r->below(PACKAGES)) + one_of(r, EXTS);
    // The runlevel character is one of "0123456S", matching the bracket expression of the rc
    // pattern.
    case 18: return "/etc/rc" + std::string(1, "0123456S"[r->below(8)]) + ".d/S01" + pkg;
    default: break;
  }
  switch (r->below(4)) {
    case 0: return "/home/user/.cache/" + pkg + "/" + file;
    case 1: return "/opt/" + pkg + "/bin/" + file;
    case 2: return "/usr/local/lib/" + pkg + "/" + file + ".so";
    default: return "/var/tmp/" + file + "." + std::to_string(r->below(100000));
  }
}

// Patterns for the packages below a bound, so that a few packages' files stay
// unexplained, and forms as an audit list holds them.
std::vector<std::string> audit_patterns() {
  std::vector<std::string> patterns = {
      "/usr/share/man/man[1-8]/*.[1-8].gz",
      "/usr/lib/python3/dist-packages/**/__pycache__/*.pyc",
      "/etc/rc[0-6S].d/S??*",
      "/var/lib/dpkg/info/*.md5sums",
  };
  for (int k = 0; static_cast<int>(patterns.size()) < PATTERN_COUNT; ++k) {
    // Eight consecutive k share one package. k runs from 0 to 995 until there are 1000 patterns,
    // so k = 992 to 995 give package 0 again with the forms shifted by one: bin, locale, python
    // and library.
    const std::string pkg = name(k / 8 % EXPLAINED_PACKAGES);
    switch (k % 8 + (k >= 8 * EXPLAINED_PACKAGES ? 1 : 0)) {
      case 0: patterns.push_back("/usr/share/doc/" + pkg + "/**"); break;
      case 1: patterns.push_back("/usr/bin/" + pkg); break;
      case 2: patterns.push_back("/usr/share/locale/*/LC_MESSAGES/" + pkg + ".mo"); break;
      case 3: patterns.push_back("/usr/lib/python3/dist-packages/" + pkg + "/**/*.py"); break;
      case 4: patterns.push_back("/usr/lib/x86_64-linux-gnu/lib" + pkg + ".so.*"); break;
      case 5: patterns.push_back("/usr/include/" + pkg + "/*.h"); break;
      case 6: patterns.push_back("/etc/" + pkg + "/*.conf"); break;
      case 7: patterns.push_back("/usr/share/" + pkg + "/**"); break;
      default: patterns.push_back("/var/lib/dpkg/info/" + pkg + ".list"); break;
    }
  }
  return patterns;
}

bool is_stray(const std::string& path) {
  // The four prefixes used by installed_path's stray forms.
  for (const char* stray : {"/home/", "/opt/", "/usr/local/", "/var/tmp/"})
    if (path.starts_with(stray)) return true;
  return false;
}

// Distinct installed paths from a source of their own, so that some of the
// listed paths are among those of `paths` and most are not.
std::vector<std::string> listed_paths(long count) {
  // Seed 2 gives a sequence of its own, independent of the paths that "paths" writes from seed 1.
  random_source r{2};
  std::unordered_set<std::string> seen;
  std::vector<std::string> listed;
  while (static_cast<long>(listed.size()) < count) {
    std::string path = installed_path(&r);
    // Stray paths and repeated paths are skipped, so the loop runs until `count` distinct paths
    // have been found.
    if (!is_stray(path) && seen.insert(path).second) listed.push_back(std::move(path));
  }
  return listed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "paths") == 0) {
    random_source r{1};
    // A COUNT that doesn't parse gives 0 and an empty output.
    const long count = strtol(argv[2], nullptr, 10);
    for (long k = 0; k < count; ++k) printf("%s\n", installed_path(&r).c_str());
  } else if (argc == 2 && strcmp(argv[1], "patterns") == 0) {
    for (const std::string& p : audit_patterns()) printf("%s\n", p.c_str());
  } else if (argc == 3 && strcmp(argv[1], "literals") == 0) {
    for (const std::string& p : listed_paths(strtol(argv[2], nullptr, 10))) printf("%s\n", p.c_str());
  } else {
    fputs("usage: audit_bench_data paths COUNT | patterns | literals COUNT\n", stderr);
    return 2;
  }
  if (fflush(stdout) != 0) {
    perror("stdout");
    return 1;
  }
  return 0;
}
