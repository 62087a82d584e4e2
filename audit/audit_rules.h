// What the audit knows to expect on a system: its package data (dpkg's file
// lists, diversions and alternatives, ucf's registry, deb-systemd-helper's
// records, the merged-/usr links), the knowledge files of its installed
// packages, and the filters. Each path is decided by the first of these that
// explains it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "audit_closers.h"
#include "pattern/pattern_index.h"

constexpr uint32_t NO_SOURCE = UINT32_MAX;
constexpr uint32_t PACKAGE_DATA = 0;

constexpr size_t STATUS_CAP = size_t{512} << 20;
constexpr size_t LIST_CAP = size_t{64} << 20;
constexpr size_t RECORD_CAP = size_t{16} << 20;
constexpr size_t CONFIG_CAP = size_t{1} << 20;
constexpr size_t RULE_FILE_CAP = size_t{16} << 20;

/// Literal paths in one block of text with an open-addressing table over it.
struct path_set {
  std::string text;             ///< each path followed by a zero byte
  std::vector<uint32_t> slots;  ///< offset + 1 into text, 0 for empty
  size_t count = 0;
};

/// Adds `path`; false, nothing added, when the text would pass 4 GiB.
[[nodiscard]] bool insert_path(path_set* set, std::string_view path);

/// Whether `path` was added.
[[nodiscard]] bool contains_path(const path_set& set, std::string_view path);

/// Patterns each with the source (filter or knowledge file) it came from.
struct sourced_patterns {
  pattern_index index;
  std::vector<uint32_t> source;  ///< per table position
};

/// A knowledge file's `link LINK-PATTERN TARGET-PATTERN`.
struct link_rule {
  std::string link;
  std::string target;
  uint32_t source;
};

struct rules {
  std::vector<std::string> sources{"package data"};  ///< names; PACKAGE_DATA first
  path_set packaged;
  std::vector<std::pair<std::string, std::string>> aliases;  ///< "/bin" and where it leads, "/usr/bin"
  std::unordered_set<std::string> installed;                 ///< package names, without architecture
  sourced_patterns known_paths;                              ///< knowledge files' plain rules
  sourced_patterns known_dirs;                               ///< their "DIR/" rules, less the "/"
  std::unordered_map<std::string, uint32_t> configured_paths;  ///< from config rules
  std::unordered_map<std::string, uint32_t> configured_dirs;
  std::vector<link_rule> links;
  sourced_patterns filter_paths;  ///< filter and pattern files' lines
  sourced_patterns filter_dirs;   ///< their "DIR/" and "/DIR/**" lines, as "/DIR"
};

/// Reads the package data of the tree at `root` (named `prefix` in messages).
/// Each part that can't be read, or is not sound, is named on standard error
/// and counted in *trouble. Returns false when dpkg's status file itself can't
/// be read: there is nothing to audit against then.
[[nodiscard]] bool load_package_data(rules* r, int root, const std::string& prefix, size_t* trouble);

/// Reads the knowledge files in this system's directory `dir` whose packages are
/// installed in the tree; a missing directory holds none.
void load_knowledge(rules* r, int root, const std::string& prefix, const char* dir, size_t* trouble);

/// Reads every file of this system's filter directory `dir` but the one named
/// `skip` (if any): each line a pattern, as patwhich reads it.
void load_filter_directory(rules* r, const char* dir, const char* skip, size_t* trouble);

/// Reads a pattern file as patprune does: "#" begins a comment, trailing blanks end.
void load_pattern_file(rules* r, const char* file, size_t* trouble);

/// Indexes what was loaded. False, errno ENOMEM, when memory runs out.
[[nodiscard]] bool index_rules(rules* r);

/// The source that explains `path`, or NO_SOURCE. `inherited` is the source
/// that covers a directory around it; `link_dir` is the directory holding a
/// link named `name`, or -1 when the path is no link.
uint32_t explain_path(rules* r, int root, const std::string& path, int link_dir, const char* name,
                      uint32_t inherited);

/// The source whose "DIR/" rule covers the directory `path` and everything in it, or NO_SOURCE.
uint32_t covering_source(rules* r, const std::string& path);

/// The name as a shell reads it back: itself when every byte is printable,
/// otherwise the whole name in $'...' quoting.
std::string shown_name(std::string_view name);

/// Where the link `name` in `dir` leads, as a path of the tree: a relative
/// target is taken from the directory of `path`, the link's own path. False,
/// errno set, when the link can't be read.
[[nodiscard]] bool link_target(int dir, const char* name, const std::string& path, std::string* target);

/// A listing of the open directory `fd` from its start, on a descriptor of
/// its own; null, errno set, when it can't be listed.
unique_dir listing_of(int fd);

/// Whether `name` has the form of a dpkg package name.
[[nodiscard]] bool valid_package_name(std::string_view name);

/// The fault that matching would meet in `pattern`, or none.
shell_fault pattern_fault(const char* pattern);
