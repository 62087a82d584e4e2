/*
 * Builds, from a tree opened at `root`, the table of what the audit expects there, and answers
 * which source explains a given path. `load_package_data` must come first: it reads the root's
 * top-level aliases, then dpkg's status and file lists, diversions, alternatives, ucf's registry
 * and deb-systemd-helper's records into the `packaged` path set. The package names it marks
 * installed decide which knowledge files `load_knowledge` reads, and their aliases are used by
 * every later rule. Knowledge, filter and pattern files add sourced patterns, and `index_rules`
 * must run before `explain_path` or `covering_source` consult them. Each read failure or bad line
 * is printed to standard error and counted in `*trouble`.
 */
#include "audit_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "audit_closers.h"
#include "beneath.h"

namespace {

// Paths of the audited tree, always read through the `root` descriptor, never on this system.
constexpr const char STATUS[] = "/var/lib/dpkg/status";
constexpr const char INFO_DIR[] = "/var/lib/dpkg/info/";
constexpr const char DIVERSIONS[] = "/var/lib/dpkg/diversions";
constexpr const char ALTERNATIVES[] = "/var/lib/dpkg/alternatives";
constexpr const char UCF_REGISTRY[] = "/var/lib/ucf/registry";
// A helper record with this 9-byte suffix lists further paths, one per line.
constexpr const char ALSO_SUFFIX[] = ".dsh-also";

// Pairs a helper's record directory with the units directory to which each recorded relative name
// is appended.
struct helper_state {
  const char* dir;
  const char* units;
};
// The system-wide and per-user helper records, handled the same way.
constexpr helper_state HELPER_STATES[] = {
    {"/var/lib/systemd/deb-systemd-helper-enabled", "/etc/systemd/system"},
    {"/var/lib/systemd/deb-systemd-user-helper-enabled", "/etc/systemd/user"},
};

// Only space and tab count as blank; carriage returns are stripped separately by `trimmed`.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Calls `each` with every line of `text` (without its newline) and its number.
void for_each_line(std::string_view text, const std::function<void(std::string_view, size_t)>& each) {
  size_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    each(line, ++number);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The name goes through `shown_name`, so control bytes in a path can't garble the terminal line.
void complain(size_t* trouble, const std::string& name, int error) {
  ++*trouble;
  fprintf(stderr, "sporn-audit: %s: %s\n", shown_name(name).c_str(), beneath_strerror(error));
}

void complain_line(size_t* trouble, const std::string& name, size_t line, const char* what) {
  ++*trouble;
  fprintf(stderr, "sporn-audit: %s:%zu: %s\n", shown_name(name).c_str(), line, what);
}

size_t path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

// Slot counts are always powers of two (1024, then doubled) so `& mask` replaces a modulo. Only
// slots are rehashed; the text block and its offsets stay as they are.
void grow(path_set* set) {
  std::vector<uint32_t> slots(set->slots.empty() ? 1024 : set->slots.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t at : set->slots) {
    if (at == 0) continue;
    // Slots hold offset + 1, so 0 can mark an empty slot.
    const char* text = set->text.data() + at - 1;
    size_t k = path_hash(std::string_view(text, strlen(text))) & mask;
    while (slots[k] != 0) k = (k + 1) & mask;
    slots[k] = at;
  }
  set->slots.swap(slots);
}

// The path with a merged-/usr alias of the root at its start replaced by
// where that alias leads ("/lib/x" as "/usr/lib/x"), or "" when it has none.
std::string unaliased(const rules& r, std::string_view path) {
  // An alias counts only as a whole leading component: "/lib" matches "/lib" and "/lib/x" but not
  // "/library". The first alias in sorted order that fits wins.
  for (const auto& [alias, target] : r.aliases) {
    if (path.substr(0, alias.size()) != alias) continue;
    if (path.size() == alias.size() || path[alias.size()] == '/')
      return target + std::string(path.substr(alias.size()));
  }
  // The empty result is safe to test for, because every real path starts with "/".
  return "";
}

void add_packaged(rules* r, std::string_view path) {
  // A list's root entry "/." is stored as "/", the form the walk uses.
  if (path == "/.") path = "/";
  if (path.empty()) return;
  // Past 4 GiB of paths the rest stays unexplained: strays, never an all-clear.
  if (!insert_path(&r->packaged, path)) return;
  // The aliased twin is added only when the path itself went in, so a path is found under either
  // name.
  std::string other = unaliased(*r, path);
  if (!other.empty()) (void)insert_path(&r->packaged, other);
}

// Lowercase letters, digits and hyphens only; any other byte makes the stanza bad.
bool valid_architecture(std::string_view arch) {
  if (arch.empty()) return false;
  for (char c : arch)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads a record of the tree that may be missing; false when it is missing or unreadable.
bool read_record(int root, const std::string& prefix, const std::string& path, size_t cap, std::string* text,
                 size_t* trouble) {
  // `errno` is read straight after the failed call. A missing record is normal and stays silent.
  if (read_file_beneath(root, path, cap, text)) return true;
  if (errno != ENOENT) complain(trouble, prefix + path, errno);
  return false;
}

// The directory `path` beneath `root`, open for listing; null, errno set,
// when it can't be opened or listed.
unique_dir open_listing(int root, std::string_view path) {
  // `listing_of` works on a duplicate, so this descriptor closes on return and the listing keeps
  // its own.
  unique_fd fd(open_directory_beneath(root, path));
  if (fd.get() < 0) return nullptr;
  return listing_of(fd.get());
}

// Top-level links of the root that lead to directories: /bin, /lib, /sbin on a
// merged-/usr system. The links themselves are expected too.
void load_aliases(rules* r, int root, const std::string& prefix, size_t* trouble) {
  // The root's own descriptor is listed; `listing_of` rewinds it, because the root may have been
  // read before.
  unique_dir dir = listing_of(root);
  if (!dir) {
    complain(trouble, prefix + "/", errno);
    return;
  }
  while (const dirent* e = readdir(dir.get())) {
    // DT_UNKNOWN entries are kept because the type then comes from the resolution below.
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    std::string link = std::string("/") + e->d_name;
    std::string canonical;
    struct stat st {};
    // Kept only when the link resolves beneath the root to a directory other than itself; for
    // example "/bin" leading to "/usr/bin".
    if (!resolve_beneath(root, link, true, &canonical, &st) || !S_ISDIR(st.st_mode) || canonical == link) continue;
    // A link to the root would make every path its alias, so it is skipped.
    if (canonical == "/") continue;
    r->aliases.emplace_back(link, canonical);
  }
  // Sorting fixes which alias `unaliased` tries first, whatever order the directory listing gives.
  std::sort(r->aliases.begin(), r->aliases.end());
  // The alias links themselves are expected entries of the tree.
  for (const auto& alias : r->aliases) (void)insert_path(&r->packaged, alias.first);
}

void load_list(rules* r, int root, const std::string& prefix, const std::string& name, const std::string& arch,
               size_t* trouble) {
  std::string text;
  // The architecture-qualified list is tried first, e.g. "/var/lib/dpkg/info/libc6:amd64.list".
  // Only when that is missing is the plain "libc6.list" tried; any other error stops the package's
  // list here.
  std::string path = INFO_DIR + name + ":" + arch + ".list";
  if (!read_file_beneath(root, path, LIST_CAP, &text)) {
    if (errno != ENOENT) {
      complain(trouble, prefix + path, errno);
      return;
    }
    path = INFO_DIR + name + ".list";
    if (!read_file_beneath(root, path, LIST_CAP, &text)) {
      if (errno != ENOENT) complain(trouble, prefix + path, errno);
      return;
    }
  }
  // Each line of the list is a packaged path, recorded along with its aliased twin.
  for_each_line(text, [&](std::string_view line, size_t) { add_packaged(r, line); });
}

// dpkg's status file: each installed package's name and its file list.
bool load_status(rules* r, int root, const std::string& prefix, size_t* trouble) {
  // Unlike the other records, a missing status file is an error and ends the whole load.
  std::string text;
  if (!read_file_beneath(root, STATUS, STATUS_CAP, &text)) {
    complain(trouble, prefix + STATUS, errno);
    return false;
  }
  struct stanza {
    std::string package, arch, state;
    size_t line = 0;
    bool bad = false;
  } s;
  const std::string status_name = prefix + STATUS;
  // Runs at each blank line and once at the end. A stanza counts only with a name, no bad field
  // and a last status word other than "not-installed" or "config-files". Runs of blank lines
  // finish empty stanzas, which add nothing.
  auto finish = [&] {
    if (!s.package.empty() && !s.bad && s.state != "not-installed" && s.state != "config-files") {
      r->installed.insert(s.package);
      load_list(r, root, prefix, s.package, s.arch, trouble);
    }
    s = stanza{};
  };
  // Case-sensitive "Name:" at the very start of the line, so continuation lines starting with a
  // blank never match. "Package:" with nothing after it gives an empty value, which then fails the
  // name check.
  auto field = [](std::string_view line, std::string_view name, std::string_view* value) {
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') return false;
    *value = trimmed(line.substr(name.size() + 1));
    return true;
  };
  for_each_line(text, [&](std::string_view line, size_t number) {
    if (trimmed(line).empty()) {
      finish();
      return;
    }
    if (s.line == 0) s.line = number;
    std::string_view value;
    if (field(line, "Package", &value)) {
      s.package = value;
      if (!valid_package_name(value)) {
        complain_line(trouble, status_name, number, "not a package name");
        s.bad = true;
      }
    } else if (field(line, "Architecture", &value)) {
      s.arch = value;
      if (!valid_architecture(value)) {
        complain_line(trouble, status_name, number, "not an architecture");
        s.bad = true;
      }
    } else if (field(line, "Status", &value)) {
      // Only the last word of the status is kept: "install ok installed" gives "installed",
      // "deinstall ok config-files" gives "config-files". A one-word value leaves the state empty
      // and the stanza bad.
      size_t last = value.find_last_of(" \t");
      s.state = last == std::string_view::npos ? std::string() : std::string(value.substr(last + 1));
      if (s.state.empty()) {
        complain_line(trouble, status_name, number, "not a package status");
        s.bad = true;
      }
    }
  });
  finish();
  return true;
}

void load_diversions(rules* r, int root, const std::string& prefix, size_t* trouble) {
  std::string text;
  if (!read_record(root, prefix, DIVERSIONS, RECORD_CAP, &text, trouble)) return;
  for_each_line(text, [&](std::string_view line, size_t number) {
    if (number % 3 == 2) add_packaged(r, line);
  });
}

// Each alternative's file: its mode, its link, then pairs of a slave's name and
// link up to a blank line; every link is expected, and each name's entry in
// /etc/alternatives.
void load_alternatives(rules* r, int root, const std::string& prefix, size_t* trouble) {
  // A missing alternatives directory means no alternatives and stays silent.
  unique_dir dir = open_listing(root, ALTERNATIVES);
  if (!dir) {
    if (errno != ENOENT) complain(trouble, prefix + ALTERNATIVES, errno);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir.get())) {
    // Names are gathered before any record is read, and dot entries are skipped.
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  for (const std::string& name : names) {
    std::string text;
    std::string path = std::string(ALTERNATIVES) + "/" + name;
    if (!read_record(root, prefix, path, RECORD_CAP, &text, trouble)) continue;
    // The alternative's own entry in /etc/alternatives is expected even when its record has no
    // lines after the first.
    add_packaged(r, "/etc/alternatives/" + name);
    bool done = false;
    for_each_line(text, [&](std::string_view line, size_t number) {
      if (done || number == 1) return;
      if (number == 2) {
        add_packaged(r, line);
        return;
      }
      if (line.empty()) {
        done = true;
        return;
      }
      if (number % 2 == 1) add_packaged(r, "/etc/alternatives/" + std::string(line));
      else add_packaged(r, line);
    });
  }
}

void load_ucf(rules* r, int root, const std::string& prefix, size_t* trouble) {
  std::string text;
  if (!read_record(root, prefix, UCF_REGISTRY, RECORD_CAP, &text, trouble)) return;
  // Everything after the first field and its blanks is the path: "x  /etc/foo.conf" gives
  // "/etc/foo.conf". A line without a blank adds nothing.
  for_each_line(text, [&](std::string_view line, size_t) {
    size_t blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) return;
    line.remove_prefix(blank);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    add_packaged(r, line);
  });
}

// deb-systemd-helper's records: a file for each unit link it made, named as
// the link is beneath the units' directory, and .dsh-also files listing more.
void load_helper_state(rules* r, int root, const std::string& prefix, const std::string& dir_path,
                       const std::string& relative, const char* units, size_t* trouble) {
  unique_dir dir = open_listing(root, dir_path);
  if (!dir) {
    // Only a missing top-level records directory is silent; a subdirectory that vanishes after
    // being listed is reported.
    if (errno != ENOENT || !relative.empty()) complain(trouble, prefix + dir_path, errno);
    return;
  }
  const int fd = dirfd(dir.get());
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = readdir(dir.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    // Entries are examined without following links, and only directories and regular files are
    // kept.
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      complain(trouble, prefix + dir_path + "/" + e->d_name, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) entries.emplace_back(e->d_name, S_ISDIR(st.st_mode));
  }
  for (const auto& [name, is_dir] : entries) {
    std::string path = dir_path + "/" + name;
    std::string rel = relative + "/" + name;
    if (is_dir) {
      // Subdirectories extend `rel`, so the record's relative path mirrors the link's path beneath
      // `units`.
      load_helper_state(r, root, prefix, path, rel, units, trouble);
      continue;
    }
    // `sizeof` counts the terminating zero, hence the 1 taken off. The name must be longer than
    // the suffix itself.
    const size_t suffix = sizeof ALSO_SUFFIX - 1;
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, ALSO_SUFFIX) == 0) {
      std::string text;
      if (!read_record(root, prefix, path, RECORD_CAP, &text, trouble)) continue;
      for_each_line(text, [&](std::string_view line, size_t) { add_packaged(r, line); });
    } else {
      // A plain record names a unit link, e.g. rel "/multi-user.target.wants/foo.service" under
      // "/etc/systemd/system".
      add_packaged(r, units + rel);
    }
  }
}

// Only "*", "?" and "[" count; a pattern without them is matched as literal text.
bool has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

void add_sourced(sourced_patterns* p, const std::string& pattern, uint32_t source) {
  // The source is pushed only when the pattern went in, keeping `source[k]` aligned with index
  // position k.
  if (!add_pattern(&p->index, pattern.data(), pattern.size())) return;
  p->source.push_back(source);
}

// A rule's pattern: one ending in "/" covers a directory and everything in it,
// and so does a literal "/DIR/**"; with `aliased` it counts under the root's
// merged-/usr aliases too.
void add_rule_pattern(rules* r, sourced_patterns* paths, sourced_patterns* dirs, std::string pattern,
                      uint32_t source, bool aliased) {
  // Trailing slashes mark a directory rule: "/var/cache/foo/" is stored in `dirs` as
  // "/var/cache/foo". A lone "/" stays a path pattern.
  sourced_patterns* into = paths;
  if (pattern.size() > 1 && pattern.back() == '/') {
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    into = dirs;
  } else if (pattern.size() > 3 && pattern.compare(pattern.size() - 3, 3, "/**") == 0 &&
             !has_wildcard(std::string_view(pattern).substr(0, pattern.size() - 3))) {
    pattern.resize(pattern.size() - 3);
    into = dirs;
  }
  add_sourced(into, pattern, source);
  if (!aliased) return;
  std::string other = unaliased(*r, pattern);
  if (!other.empty()) add_sourced(into, other, source);
}

uint32_t add_source(rules* r, const std::string& name) {
  r->sources.push_back(name);
  // PACKAGE_DATA holds index 0, so the first file added is source 1.
  return static_cast<uint32_t>(r->sources.size() - 1);
}

// Checks a line's pattern; a faulty one is reported once, with its place.
bool sound_pattern(const std::string& pattern, const std::string& file, size_t line, size_t* trouble) {
  shell_fault fault = pattern_fault(pattern.c_str());
  if (fault == shell_fault::none) return true;
  std::string message = shell_fault_message(fault);
  // The message's trailing newline is dropped so the report stays on one line.
  if (!message.empty() && message.back() == '\n') message.pop_back();
  complain_line(trouble, file, line, message.c_str());
  return false;
}

std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> fields;
  size_t k = 0;
  while (k < line.size()) {
    while (k < line.size() && is_blank(line[k])) ++k;
    size_t begin = k;
    while (k < line.size() && !is_blank(line[k])) ++k;
    // Runs of blanks separate fields, and no empty field is ever kept.
    if (k > begin) fields.emplace_back(line.substr(begin, k - begin));
  }
  return fields;
}

// The value of `name` on a configuration line ("name = value" or "name value",
// the value perhaps quoted, perhaps a comment after it), or "" when the line
// sets no such value.
std::string config_value(std::string_view line, const std::string& name) {
  line = trimmed(line);
  // The name match is case-sensitive, and the name must be followed by a blank or "=": with name
  // "Dir", "Directory=/x" gives "".
  if (line.substr(0, name.size()) != name) return "";
  line.remove_prefix(name.size());
  if (line.empty() || !(is_blank(line[0]) || line[0] == '=')) return "";
  while (!line.empty() && is_blank(line[0])) line.remove_prefix(1);
  if (!line.empty() && line[0] == '=') line.remove_prefix(1);
  while (!line.empty() && is_blank(line[0])) line.remove_prefix(1);
  std::string value;
  // A quoted value runs to the next matching quote: "Dir '/a b'" gives "/a b". An unclosed quote
  // gives "".
  if (!line.empty() && (line[0] == '\'' || line[0] == '"')) {
    size_t close = line.find(line[0], 1);
    if (close == std::string_view::npos) return "";
    value = line.substr(1, close - 1);
    line.remove_prefix(close + 1);
  } else {
    // An unquoted value ends at a blank, "#" or ";": "Dir = /srv/x # c" gives "/srv/x".
    size_t end = line.find_first_of(" \t#;");
    value = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  while (!line.empty() && is_blank(line[0])) line.remove_prefix(1);
  // Anything after the value other than a comment rejects the whole line.
  if (!line.empty() && line[0] != '#' && line[0] != ';') return "";
  return value;
}

// An absolute value naming something beneath the root: no "." or ".."
// component, not the root itself.
bool plain_absolute(std::string* value) {
  while (value->size() > 1 && value->back() == '/') value->pop_back();
  if (value->size() < 2 || (*value)[0] != '/') return false;
  size_t k = 1;
  while (k <= value->size()) {
    size_t end = value->find('/', k);
    if (end == std::string::npos) end = value->size();
    std::string_view part(value->data() + k, end - k);
    // An empty part rejects doubled slashes too: "/srv//x" fails.
    if (part.empty() || part == "." || part == "..") return false;
    k = end + 1;
  }
  return true;
}

struct config_rule {
  std::string name;
  // Set by the "config FILE NAME /" form; the value then covers a directory and everything in it.
  bool whole = false;
  uint32_t source = 0;
};

void read_config(rules* r, int root, const std::string& prefix, const std::string& path, const config_rule& rule,
                 size_t* trouble) {
  std::string text;
  if (!read_file_beneath(root, path, CONFIG_CAP, &text)) {
    // Missing files, non-regular files, files over the cap and paths through non-directories are
    // silently skipped.
    if (errno != ENOENT && errno != E_NOT_REGULAR && errno != EFBIG && errno != ENOTDIR)
      complain(trouble, prefix + path, errno);
    return;
  }
  for_each_line(text, [&](std::string_view line, size_t) {
    std::string value = config_value(line, rule.name);
    if (!plain_absolute(&value)) return;
    // `emplace` keeps the first source when several rules name the same path.
    auto& into = rule.whole ? r->configured_dirs : r->configured_paths;
    into.emplace(value, rule.source);
    std::string other = unaliased(*r, value);
    if (!other.empty()) into.emplace(other, rule.source);
    // The walk meets the path where its links lead, beneath the root.
    std::string canonical;
    struct stat st {};
    // A resolution failure just skips this form; the literal and aliased values stay recorded.
    if (resolve_beneath(root, value, true, &canonical, &st) && canonical != "/") into.emplace(canonical, rule.source);
  });
}

// Expands the file pattern's components from `at` beneath `dir` (a path of
// the tree), one directory at a time, and reads each file it names.
void expand_config(rules* r, int root, const std::string& prefix, const std::vector<std::string>& parts, size_t at,
                   const std::string& dir, const config_rule& rule, size_t* trouble) {
  // `dir` starts as "" and gains "/part" per component, so at the end it is the full path inside
  // the tree.
  if (at == parts.size()) {
    read_config(r, root, prefix, dir, rule, trouble);
    return;
  }
  const std::string& part = parts[at];
  if (!has_wildcard(part)) {
    // A literal component is appended without checking; a missing file then ends silently in
    // `read_config`.
    expand_config(r, root, prefix, parts, at + 1, dir + "/" + part, rule, trouble);
    return;
  }
  // The empty prefix stands for the root directory.
  unique_dir d = open_listing(root, dir.empty() ? "/" : dir);
  if (!d) {
    if (errno != ENOENT && errno != ENOTDIR) complain(trouble, prefix + dir, errno);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    shell_fault fault = shell_fault::none;
    if (shell_match_quiet(e->d_name, part.c_str(), &fault) == 1) names.emplace_back(e->d_name);
  }
  // The listing is closed before descending, so deep patterns don't hold a descriptor per level.
  d.reset();
  // Sorted, so matching files are read in the same order whatever order the listing gives.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) expand_config(r, root, prefix, parts, at + 1, dir + "/" + name, rule, trouble);
}

void load_knowledge_file(rules* r, int root, const std::string& prefix, const std::string& file,
                         size_t* trouble) {
  std::string text;
  // Knowledge files live on this system, not in the audited tree. The source is registered only
  // after a successful read.
  if (!read_file_beneath(AT_FDCWD, file, RULE_FILE_CAP, &text)) {
    complain(trouble, file, errno);
    return;
  }
  const uint32_t source = add_source(r, file);
  auto absolute = [](const std::string& p) { return !p.empty() && p[0] == '/'; };
  for_each_line(text, [&](std::string_view line, size_t number) {
    std::string_view content = trimmed(line);
    if (content.empty() || content[0] == '#') return;
    std::vector<std::string> f = fields_of(content);
    // A single absolute field is a plain path or directory rule, also applied under the root's
    // aliases.
    if (f.size() == 1 && absolute(f[0])) {
      if (sound_pattern(f[0], file, number, trouble))
        add_rule_pattern(r, &r->known_paths, &r->known_dirs, f[0], source, true);
    } else if (f.size() == 3 && f[0] == "link" && absolute(f[1]) && absolute(f[2])) {
      if (!sound_pattern(f[1], file, number, trouble) || !sound_pattern(f[2], file, number, trouble)) return;
      std::string link_other = unaliased(*r, f[1]);
      std::string target_other = unaliased(*r, f[2]);
      // The link pattern and its aliased twin are each paired with the target and its twin. "link
      // /bin/sh /bin/dash" with "/bin" → "/usr/bin" gives four rules.
      for (const std::string& l : {f[1], link_other}) {
        if (l.empty()) continue;
        r->links.push_back({l, f[2], source});
        if (!target_other.empty()) r->links.push_back({l, target_other, source});
      }
    } else if ((f.size() == 3 || (f.size() == 4 && f[3] == "/")) && f[0] == "config" && absolute(f[1])) {
      if (!sound_pattern(f[1], file, number, trouble)) return;
      config_rule rule{f[2], f.size() == 4, source};
      std::vector<std::string> parts;
      for (size_t k = 1; k < f[1].size();) {
        size_t end = f[1].find('/', k);
        if (end == std::string::npos) end = f[1].size();
        if (end > k) parts.push_back(f[1].substr(k, end - k));
        k = end + 1;
      }
      expand_config(r, root, prefix, parts, 0, "", rule, trouble);
    } else {
      complain_line(trouble, file, number, "not a rule");
    }
  });
}

// The names of a directory of this system, sorted; false when it can't be listed.
bool sorted_names(const char* dir, std::vector<std::string>* names) {
  unique_dir d(opendir(dir));
  if (!d) return false;
  // `errno` is cleared so that a null from `readdir` at the end can be told from a failure.
  errno = 0;
  while (const dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
  }
  if (errno != 0) return false;
  std::sort(names->begin(), names->end());
  return true;
}

// Used to vet a link's target. Filters are not consulted here.
bool is_accounted(rules* r, const std::string& path) {
  if (contains_path(r->packaged, path) || r->configured_paths.count(path) != 0) return true;
  shell_fault fault = shell_fault::none;
  if (first_covering_pattern(&r->known_paths.index, path.c_str(), path.size(), &fault) != NO_PATTERN) return true;
  // Each ancestor is tried as a covered directory: "/a/b/c" tries "/a/b/c", "/a/b", "/a". The root
  // itself is never tried.
  for (size_t end = path.size(); end > 0; end = path.rfind('/', end - 1)) {
    std::string dir = path.substr(0, end);
    if (r->configured_dirs.count(dir) != 0) return true;
    if (first_covering_pattern(&r->known_dirs.index, dir.c_str(), dir.size(), &fault) != NO_PATTERN) return true;
  }
  return false;
}

uint32_t link_source(rules* r, int root, const std::string& path, int dir, const char* name) {
  std::string target;
  bool read = false;
  // The link is read and resolved once, and only when some rule's link pattern matches the path.
  for (const link_rule& rule : r->links) {
    shell_fault fault = shell_fault::none;
    if (shell_match_quiet(path.c_str(), rule.link.c_str(), &fault) != 1) continue;
    if (!read) {
      if (!link_target(dir, name, path, &target)) return NO_SOURCE;
      std::string canonical;
      struct stat st {};
      // If the target can't be resolved beneath the root, no link rule can explain the path.
      if (!resolve_beneath(root, target, true, &canonical, &st)) return NO_SOURCE;
      target = canonical;
      read = true;
    }
    // The first rule whose target pattern matches a target that is itself accounted for wins.
    if (shell_match_quiet(target.c_str(), rule.target.c_str(), &fault) == 1 && is_accounted(r, target))
      return rule.source;
  }
  return NO_SOURCE;
}

uint32_t first_source(sourced_patterns* p, const std::string& path) {
  shell_fault fault = shell_fault::none;
  size_t k = first_covering_pattern(&p->index, path.c_str(), path.size(), &fault);
  // Maps the first covering pattern's index position to the file it came from.
  return k == NO_PATTERN ? NO_SOURCE : p->source[k];
}

// The patterns of a filter file, each line whole as patwhich reads it (a "#"
// is warned about once), or of a pattern file, whose lines may end in a
// comment.
void add_filter_lines(rules* r, const std::string& file, std::string_view text, bool comments, size_t* trouble) {
  const uint32_t source = add_source(r, file);
  bool warned = false;
  for_each_line(text, [&](std::string_view line, size_t number) {
    if (comments) {
      // Pattern files drop everything from the first "#" and trailing whitespace, carriage returns
      // included.
      line = line.substr(0, line.find('#'));
      while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    } else if (!warned && line.find('#') != std::string_view::npos) {
      warned = true;
      fprintf(stderr, "sporn-audit: %s: a \"#\" is part of the pattern: filter files take no comments\n",
              shown_name(file).c_str());
    }
    if (line.empty()) return;
    std::string pattern(line);
    // Filter patterns are not repeated under the root's aliases.
    if (sound_pattern(pattern, file, number, trouble))
      add_rule_pattern(r, &r->filter_paths, &r->filter_dirs, pattern, source, false);
  });
}

}  // namespace

bool insert_path(path_set* set, std::string_view path) {
  // A duplicate reports success without taking space.
  if (contains_path(*set, path)) return true;
  // The 2 bytes cover the terminating zero and the +1 stored in slots, so every slot value fits in
  // uint32_t.
  if (set->text.size() + path.size() + 2 > UINT32_MAX) return false;
  // The table stays at most half full, so probing always reaches an empty slot. The first insert
  // grows an empty table to 1024 slots.
  if ((set->count + 1) * 2 > set->slots.size()) grow(set);
  const uint32_t at = static_cast<uint32_t>(set->text.size() + 1);
  set->text.append(path).push_back('\0');
  const size_t mask = set->slots.size() - 1;
  size_t k = path_hash(path) & mask;
  while (set->slots[k] != 0) k = (k + 1) & mask;
  set->slots[k] = at;
  ++set->count;
  return true;
}

bool contains_path(const path_set& set, std::string_view path) {
  if (set.slots.empty()) return false;
  const size_t mask = set.slots.size() - 1;
  for (size_t k = path_hash(path) & mask; set.slots[k] != 0; k = (k + 1) & mask) {
    const char* text = set.text.data() + set.slots[k] - 1;
    // The stored zero must follow at the same length, so "/a" never matches a stored "/ab".
    if (memcmp(text, path.data(), path.size()) == 0 && text[path.size()] == '\0') return true;
  }
  return false;
}

bool load_package_data(rules* r, int root, const std::string& prefix, size_t* trouble) {
  // Aliases come first because every later step adds aliased twins.
  load_aliases(r, root, prefix, trouble);
  if (!load_status(r, root, prefix, trouble)) return false;
  load_diversions(r, root, prefix, trouble);
  load_alternatives(r, root, prefix, trouble);
  load_ucf(r, root, prefix, trouble);
  // A missing top-level records directory just means no helper records.
  for (const helper_state& h : HELPER_STATES) load_helper_state(r, root, prefix, h.dir, "", h.units, trouble);
  return true;
}

void load_knowledge(rules* r, int root, const std::string& prefix, const char* dir, size_t* trouble) {
  std::vector<std::string> names;
  if (!sorted_names(dir, &names)) {
    if (errno != ENOENT) complain(trouble, dir, errno);
    return;
  }
  for (const std::string& name : names) {
    // Only files named for an installed package are read, so package data must already be loaded.
    if (!valid_package_name(name) || r->installed.count(name) == 0) continue;
    load_knowledge_file(r, root, prefix, std::string(dir) + "/" + name, trouble);
  }
}

void load_filter_directory(rules* r, const char* dir, const char* skip, size_t* trouble) {
  std::vector<std::string> names;
  if (!sorted_names(dir, &names)) {
    if (errno != ENOENT) complain(trouble, dir, errno);
    return;
  }
  for (const std::string& name : names) {
    // `skip` is compared with the bare file name.
    if (skip && name == skip) continue;
    std::string file = std::string(dir) + "/" + name;
    std::string text;
    if (!read_file_beneath(AT_FDCWD, file, RULE_FILE_CAP, &text)) {
      // A directory, or the link to the administrator's file when it is gone.
      if (errno != E_NOT_REGULAR && errno != ENOENT) complain(trouble, file, errno);
      continue;
    }
    add_filter_lines(r, file, text, false, trouble);
  }
}

void load_pattern_file(rules* r, const char* file, size_t* trouble) {
  std::string text;
  if (!read_file_beneath(AT_FDCWD, file, RULE_FILE_CAP, &text)) {
    complain(trouble, file, errno);
    return;
  }
  add_filter_lines(r, file, text, true, trouble);
}

bool index_rules(rules* r) {
  // Stops at the first index that fails.
  return index_patterns(&r->known_paths.index) && index_patterns(&r->known_dirs.index) &&
         index_patterns(&r->filter_paths.index) && index_patterns(&r->filter_dirs.index);
}

uint32_t explain_path(rules* r, int root, const std::string& path, int link_dir, const char* name,
                      uint32_t inherited) {
  // Package data outranks even an inherited directory source.
  if (contains_path(r->packaged, path)) return PACKAGE_DATA;
  if (inherited != NO_SOURCE) return inherited;
  if (auto it = r->configured_paths.find(path); it != r->configured_paths.end()) return it->second;
  uint32_t source = first_source(&r->known_paths, path);
  if (source != NO_SOURCE) return source;
  // Link rules are tried only for links, after every literal and pattern rule of the knowledge
  // files.
  if (link_dir >= 0 && !r->links.empty()) {
    source = link_source(r, root, path, link_dir, name);
    if (source != NO_SOURCE) return source;
  }
  // Filter patterns are consulted last.
  return first_source(&r->filter_paths, path);
}

uint32_t covering_source(rules* r, const std::string& path) {
  // Same precedence as `explain_path`: config rules, then knowledge files, then filters.
  if (auto it = r->configured_dirs.find(path); it != r->configured_dirs.end()) return it->second;
  uint32_t source = first_source(&r->known_dirs, path);
  if (source != NO_SOURCE) return source;
  return first_source(&r->filter_dirs, path);
}

std::string shown_name(std::string_view name) {
  bool plain = true;
  // One non-printable byte, control or non-ASCII, quotes the whole name.
  for (unsigned char c : name)
    if (c < 0x20 || c >= 0x7f) plain = false;
  if (plain) return std::string(name);
  std::string out = "$'";
  for (unsigned char c : name) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1b: out += "\\E"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      default:
        // Other bytes become three-digit octal: 0xe9 gives "\351".
        if (c < 0x20 || c >= 0x7f) {
          char octal[5];
          snprintf(octal, sizeof octal, "\\%03o", c);
          out += octal;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "'";
  return out;
}

unique_dir listing_of(int fd) {
  // Works on a duplicate so that closing the listing leaves the caller's descriptor open.
  unique_fd copy(dup(fd));
  if (copy.get() < 0) return nullptr;
  unique_dir dir(fdopendir(copy.get()));
  if (!dir) return nullptr;  // `copy` closes the descriptor, keeping errno
  // On success the DIR owns the duplicate.
  copy.release();
  // The descriptor may have been read before (the root's is).
  rewinddir(dir.get());
  return dir;
}

bool link_target(int dir, const char* name, const std::string& path, std::string* target) {
  // `readlinkat` gives no sign of truncation, so a result that fills the buffer is retried with
  // twice the space.
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t got = readlinkat(dir, name, buffer.data(), buffer.size());
    if (got < 0) return false;
    if (static_cast<size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<size_t>(got));
      // An empty link target is reported as ENOENT.
      if (buffer.empty()) {
        errno = ENOENT;
        return false;
      }
      // A relative target is joined to the link's directory: "/usr/bin/sh" → "dash" gives
      // "/usr/bin/dash". No normalising is done here.
      if (buffer[0] != '/') buffer.insert(0, path.substr(0, path.rfind('/') + 1));
      *target = std::move(buffer);
      return true;
    }
    // Growth stops once the buffer reaches 1 MiB, with ENAMETOOLONG.
    if (buffer.size() >= (size_t{1} << 20)) {
      errno = ENAMETOOLONG;
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool valid_package_name(std::string_view name) {
  // At least two bytes; the first a lowercase letter or digit, the rest may also be "+", "." or
  // "-".
  if (name.size() < 2) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return false;
  for (char c : name.substr(1))
    if (!lower_or_digit(c) && c != '+' && c != '.' && c != '-') return false;
  return true;
}

shell_fault pattern_fault(const char* p) {
  for (size_t j = 0; p[j] != '\0';) {
    if (p[j] == '/' && p[j + 1] == '*' && p[j + 2] == '*') {
      if (p[j + 3] != '/' && p[j + 3] != '\0') return shell_fault::bad_expression;
      j += 3;
    } else if (p[j] == '[') {
      size_t q = j + 1;
      // After "[" an optional "!" or "^", then a leading "]" counts as a member.
      if (p[q] == '!' || p[q] == '^') ++q;
      if (p[q] == ']') ++q;
      while (p[q] != ']') {
        if (p[q] == '\0') return shell_fault::bad_bracket;
        // A range like "a-z" is stepped over whole, while a "-" before the closing "]" counts as a
        // plain member. Reaching the end without a "]" is a bad bracket.
        q += p[q + 1] == '-' && p[q + 2] != ']' && p[q + 2] != '\0' ? 3 : 1;
      }
      j = q + 1;
    } else {
      ++j;
    }
  }
  return shell_fault::none;
}
