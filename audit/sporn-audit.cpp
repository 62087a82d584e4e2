// sporn-audit: writes every path of a Debian system's local file systems that
// neither its package data, nor what its installed packages are known to
// generate, nor a filter accounts for.
#include <dirent.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "audit_rules.h"
#include "beneath.h"
#include "pattern/pattern_index.h"

namespace {

constexpr const char USAGE[] = "usage: sporn-audit [-cHel] [-r ROOT] [-x PATH]... [-p PATTERN-FILE]...\n";
// Exit statuses: clean when no line was counted, strays when at least one was, and trouble on a
// usage, open, load, index or output error or on any reported problem. Trouble takes precedence
// over strays.
constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_STRAYS = 1;
constexpr int EXIT_TROUBLE = 2;

constexpr const char FILTER_DIR[] = SPORN_FILTER_DIR;
constexpr const char KNOWLEDGE_DIR[] = SPORN_KNOWLEDGE_DIR;
constexpr const char LOCAL_KNOWLEDGE_DIR[] = SPORN_LOCAL_KNOWLEDGE_DIR;
// Passed to load_filter_directory only under -H; otherwise nullptr is passed.
constexpr const char HOMES_FILTER[] = "homes";

// File systems on disks: below the root (which is walked whatever it is),
// a directory on another file system is entered only when it is one of these.
constexpr unsigned long LOCAL_TYPES[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0x3153464A,  // jfs
    0x52654973,  // reiserfs
    0x3434,      // nilfs2
    0xCA451A4E,  // bcachefs
    0x2FC12FC1,  // zfs
    0x4D44,      // vfat
    0x2011BAB0,  // exfat
    0x5346544E,  // ntfs, ntfs3
    0x482B,      // hfsplus
};

// Filled by parse_options from the command line before anything is opened.
struct options {
  bool homes = false;
  // With -e no list is written (write_line returns early), covered directories are still entered,
  // and counts per source are printed at the end.
  bool explain = false;
  bool long_form = false;
  // With -c no list is written either; only the number of lines the list would have had is
  // printed.
  bool count = false;
  const char* root = "/";
  // The -x paths, each beginning with "/" and without a trailing "/", compared exactly with the
  // walk's path.
  std::vector<std::string> leave_out;
  std::vector<const char*> pattern_files;
};

// One line of the list, waiting while its directory may still turn out to be
// wholly stray.
struct frame {
  bool collecting = false;  // the directory itself is unexplained, nothing in it explained yet
  size_t count = 0;         // paths beneath it
  // Lines of unexplained paths beneath the directory, held back. hold writes them once something
  // explained turns up; if the directory ends wholly stray, visit drops them for one directory
  // line.
  std::vector<std::string> pending;
};

// State shared by the whole walk, threaded through every function as `a`.
struct audit {
  options opt;
  // Descriptor of the root directory, opened in main; every path is resolved relative to it.
  int root = -1;
  std::string prefix;  // the root as named, for messages
  rules known;
  std::unordered_set<std::string> leave_out;
  std::vector<frame> frames;
  // Indexed by the source number that explain_path or covering_source returns; main sizes it to
  // known.sources after every load.
  std::vector<size_t> explained_by;  // per source
  // The current path relative to the root, such as "/etc/passwd". walk_directory appends "/name"
  // before each visit and cuts it back afterwards; it is empty while the root's own listing is
  // read.
  std::string path;
  // Counts lines as if written, even under -c or -e; main uses it for the count and the exit
  // status.
  size_t lines = 0;
  size_t trouble = 0;
  bool write_failed = false;
};

// Counts one problem and names the failing path with the root prefix in front. With root "/" the
// prefix is "", so the root itself gives an empty name, shown as "/".
void report(audit* a, std::string_view path, int error) {
  ++a->trouble;
  std::string name = a->prefix + std::string(path);
  if (name.empty()) name = "/";
  fprintf(stderr, "sporn-audit: %s: %s\n", shown_name(name).c_str(), beneath_strerror(error));
}

bool parse_options(int argc, char** argv, options* opt) {
  int c;
  while ((c = getopt(argc, argv, "+cHelp:r:x:")) != -1) {
    switch (c) {
      case 'c': opt->count = true; break;
      case 'H': opt->homes = true; break;
      case 'e': opt->explain = true; break;
      case 'l': opt->long_form = true; break;
      case 'p': opt->pattern_files.push_back(optarg); break;
      case 'r': opt->root = optarg; break;
      case 'x': {
        std::string p(optarg);
        // Normalizes -x: "etc/" becomes "/etc", "/var//" becomes "/var", and "" becomes "/".
        if (p.empty() || p[0] != '/') p.insert(0, "/");
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        opt->leave_out.push_back(p);
        break;
      }
      default: return false;
    }
  }
  return optind == argc;
}

void write_line(audit* a, const std::string& line) {
  if (a->opt.count || a->opt.explain) return;
  // write_failed stays set once set; main checks it after the final flush.
  if (fwrite(line.data(), 1, line.size(), stdout) != line.size() || putchar('\n') == EOF) a->write_failed = true;
}

// Hands a finished line to the innermost directory that may still swallow it.
void emit(audit* a, size_t level, std::string line) {
  // frames[level] is the directory that holds the path. If that directory is still collecting, the
  // line waits there instead of being written.
  frame& f = a->frames[level];
  if (f.collecting) {
    f.pending.push_back(std::move(line));
    return;
  }
  ++a->lines;
  write_line(a, line);
}

// An explained path at `level`: the directories around it that were still
// collecting hold something needed, so what they collected is written.
void hold(audit* a, size_t level) {
  // Finds the outermost directory in the unbroken run of collecting frames around `level`. For
  // frames 1 to 3 all collecting and level 3, top ends at 1; frame 0 is never set collecting, so
  // the search stops there.
  size_t top = level + 1;
  while (top > 0 && a->frames[top - 1].collecting) --top;
  // Flushes outer frames first: their pending lines came earlier in the sorted walk than those of
  // inner frames. Clearing `collecting` means these directories can no longer end wholly stray.
  for (size_t k = top; k <= level; ++k) {
    frame& f = a->frames[k];
    f.collecting = false;
    for (std::string& line : f.pending) {
      ++a->lines;
      write_line(a, line);
    }
    f.pending.clear();
    // Releases the memory of what may have been a long list.
    f.pending.shrink_to_fit();
  }
}

std::string link_line(audit* a, const std::string& path, int dir, const char* name) {
  std::string line = shown_name(path);
  // Without -l a link's line is only its name. A target that cannot be read is reported, and the
  // bare name is still returned.
  if (!a->opt.long_form) return line;
  std::string target;
  if (!link_target(dir, name, path, &target)) {
    report(a, path, errno);
    return line;
  }
  return line + "\t-> " + shown_name(target);
}

std::string directory_line(audit* a, const std::string& path, size_t count) {
  std::string line = shown_name(path.empty() ? "/" : path);
  if (line != "/") line += "/";
  // The count is every path beneath the directory at all depths, because visit adds each
  // subdirectory's total to its parent; for example "\t1 entry" or "\t12 entries".
  if (a->opt.long_form) line += count == 1 ? "\t1 entry" : "\t" + std::to_string(count) + " entries";
  return line;
}

bool is_local(int fd) {
  struct statfs fs {};
  // A file system whose type cannot be read counts as not local, so it is not walked, and nothing
  // is reported.
  if (fstatfs(fd, &fs) != 0) return false;
  for (unsigned long type : LOCAL_TYPES)
    if (static_cast<unsigned long>(fs.f_type) == type) return true;
  return false;
}

struct entry {
  // An offset rather than a pointer, because the block is a std::string that may reallocate while
  // the listing is read.
  size_t name;  // offset in the directory's name block
  unsigned char type;
};

void walk_directory(audit* a, int fd, dev_t dev, size_t level, uint32_t inherited);

// Decides one path of the walk (a->path) at directory level `level`: explained
// or not, walked into when a directory, and its line written when unexplained.
void visit(audit* a, int dir, const char* name, unsigned char type, dev_t dev, size_t level, uint32_t inherited) {
  const std::string& path = a->path;
  // A left-out path counts as explained for the directories around it, but it is neither counted
  // nor entered.
  if (a->leave_out.count(path) != 0) {
    hold(a, level);
    return;
  }
  struct stat st {};
  // Some file systems leave d_type unknown; fstatat without following links gives the type that
  // the checks below need.
  if (type == DT_UNKNOWN) {
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      report(a, path, errno);
      hold(a, level);
      return;
    }
    type = IFTODT(st.st_mode);
  }
  // The directory descriptor is passed only for symlinks, and -1 otherwise.
  uint32_t source = explain_path(&a->known, a->root, path, type == DT_LNK ? dir : -1, name, inherited);
  if (type != DT_DIR) {
    frame& parent = a->frames[level];
    // Every non-directory counts toward its parent's entry total, whether explained or not.
    ++parent.count;
    if (source != NO_SOURCE) {
      ++a->explained_by[source];
      hold(a, level);
    } else {
      emit(a, level, type == DT_LNK ? link_line(a, path, dir, name) : shown_name(path));
    }
    return;
  }
  uint32_t cover = covering_source(&a->known, path);
  // For a directory, a source that covers it also explains the directory itself.
  if (source == NO_SOURCE) source = cover;
  if (source != NO_SOURCE) {
    ++a->explained_by[source];
    hold(a, level);
  }
  ++a->frames[level].count;
  // A covered directory is not entered, unless -e needs its contents counted per source.
  if (cover != NO_SOURCE && !a->opt.explain) return;
  unique_fd sub(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (sub.get() < 0 || fstat(sub.get(), &st) != 0) {
    report(a, path, errno);
    hold(a, level);
    // An unexplained directory that cannot be opened still gets its line, with 0 entries. hold has
    // already cleared this frame, so the line is written rather than collected.
    if (source == NO_SOURCE) emit(a, level, directory_line(a, path, 0));
    return;
  }
  // The walk stays on the same device, and crosses to another only when that device holds one of
  // LOCAL_TYPES. A directory that is not walked keeps a count of 0, and gets a line only if it is
  // unexplained.
  bool walked = st.st_dev == dev || is_local(sub.get());
  if (a->frames.size() <= level + 1) a->frames.emplace_back();
  frame& f = a->frames[level + 1];
  f.collecting = source == NO_SOURCE;
  f.count = 0;
  // The directory's own cover becomes the inherited source for everything beneath it; otherwise
  // the parent's inherited source passes on.
  if (walked) walk_directory(a, sub.get(), st.st_dev, level + 1, cover != NO_SOURCE ? cover : inherited);
  // The frame is looked up again because walk_directory may have grown `frames`, which leaves `f`
  // dangling.
  frame& done = a->frames[level + 1];
  a->frames[level].count += done.count;
  // Still collecting means nothing beneath the directory was explained. Its pending lines are
  // dropped, and the directory's single line replaces them.
  bool wholly_stray = done.collecting;
  done.collecting = false;
  done.pending.clear();
  if (wholly_stray) emit(a, level, directory_line(a, path, done.count));
}

void walk_directory(audit* a, int fd, dev_t dev, size_t level, uint32_t inherited) {
  // All names are read and the listing is closed before any visit, so open streams don't pile up
  // with depth; only descriptors stay open.
  unique_dir d = listing_of(fd);
  if (!d) {
    report(a, a->path, errno);
    hold(a, level);
    return;
  }
  std::string names;
  std::vector<entry> entries;
  for (;;) {
    // Reset so that a null return can be told apart: end of listing or error.
    errno = 0;
    const dirent* e = readdir(d.get());
    if (!e) {
      if (errno != 0) {
        report(a, a->path, errno);
        // On a read error the directory is marked as not wholly stray, and the names read so far
        // are still visited.
        hold(a, level);
      }
      break;
    }
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
    entries.push_back({names.size(), e->d_type});
    names.append(e->d_name).push_back('\0');
  }
  d.reset();
  // Byte order by strcmp makes the output independent of the order in which the file system lists
  // names.
  std::sort(entries.begin(), entries.end(),
            [&](const entry& x, const entry& y) { return strcmp(names.c_str() + x.name, names.c_str() + y.name) < 0; });
  const size_t base = a->path.size();
  for (const entry& e : entries) {
    const char* name = names.c_str() + e.name;
    a->path.append("/").append(name);
    // Here `level` is the frame of the directory being listed, which is the parent frame of each
    // entry.
    visit(a, fd, name, e.type, dev, level, inherited);
    a->path.resize(base);
  }
}

// The whole walk from the root, which is itself a path of the list.
void walk_root(audit* a) {
  struct stat st {};
  if (fstat(a->root, &st) != 0) {
    report(a, "", errno);
    return;
  }
  // Frame 0 stands above the root and never collects, so a line emitted at level 0 is always
  // written. Frame 1 holds the root's contents.
  a->frames.assign(2, frame{});
  // "/" names the root for the explaining calls. It is then cleared, so that children come out as
  // "" + "/" + name.
  a->path = "/";
  uint32_t source = explain_path(&a->known, a->root, a->path, -1, ".", NO_SOURCE);
  uint32_t cover = covering_source(&a->known, a->path);
  if (source == NO_SOURCE) source = cover;
  if (source != NO_SOURCE) ++a->explained_by[source];
  if (cover != NO_SOURCE && !a->opt.explain) return;
  a->frames[1].collecting = source == NO_SOURCE;
  a->path.clear();
  // The root's own cover, or NO_SOURCE, becomes the inherited source for the top level.
  walk_directory(a, a->root, st.st_dev, 1, cover);
  // Nothing beneath the root was explained, so the whole tree is reported as the single line "/".
  if (a->frames[1].collecting) {
    a->frames[1].collecting = false;
    emit(a, 0, directory_line(a, "", a->frames[1].count));
  }
}

// Lists only the sources that explained something, most paths first; the stable sort keeps ties in
// source order.
bool print_explanations(audit* a) {
  std::vector<uint32_t> order;
  for (uint32_t k = 0; k < a->explained_by.size(); ++k)
    if (a->explained_by[k] > 0) order.push_back(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return a->explained_by[x] > a->explained_by[y]; });
  for (uint32_t k : order)
    if (printf("%zu\t%s\n", a->explained_by[k], shown_name(a->known.sources[k]).c_str()) < 0) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The program is single-threaded, so stdio can skip locking stdout on each call.
  __fsetlocking(stdout, FSETLOCKING_BYCALLER);
  audit a;
  if (!parse_options(argc, argv, &a.opt)) {
    fputs(USAGE, stderr);
    return EXIT_TROUBLE;
  }
  a.root = open(a.opt.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (a.root < 0) {
    fprintf(stderr, "sporn-audit: %s: %s\n", shown_name(a.opt.root).c_str(), strerror(errno));
    return EXIT_TROUBLE;
  }
  // The root as given, less trailing slashes, is put in front of messages: "/" gives "" and
  // "/mnt/" gives "/mnt".
  a.prefix = a.opt.root;
  while (!a.prefix.empty() && a.prefix.back() == '/') a.prefix.pop_back();
  a.leave_out.insert(a.opt.leave_out.begin(), a.opt.leave_out.end());
  // Missing package data ends the run. Problems in the later loads are only counted, and the run
  // goes on.
  if (!load_package_data(&a.known, a.root, a.prefix, &a.trouble)) return EXIT_TROUBLE;
  load_knowledge(&a.known, a.root, a.prefix, KNOWLEDGE_DIR, &a.trouble);
  load_knowledge(&a.known, a.root, a.prefix, LOCAL_KNOWLEDGE_DIR, &a.trouble);
  load_filter_directory(&a.known, FILTER_DIR, a.opt.homes ? HOMES_FILTER : nullptr, &a.trouble);
  for (const char* file : a.opt.pattern_files) load_pattern_file(&a.known, file, &a.trouble);
  // Runs after every load, so that the index holds every rule and source.
  if (!index_rules(&a.known)) {
    perror("sporn-audit");
    return EXIT_TROUBLE;
  }
  a.explained_by.assign(a.known.sources.size(), 0);
  walk_root(&a);
  if (a.opt.explain && !print_explanations(&a)) a.write_failed = true;
  if (a.opt.count && printf("%zu\n", a.lines) < 0) a.write_failed = true;
  // The flush also catches write errors that stdio had buffered.
  if (fflush(stdout) != 0 || a.write_failed) {
    perror("sporn-audit: standard output");
    return EXIT_TROUBLE;
  }
  if (a.trouble > 0) {
    fprintf(stderr, "sporn-audit: %zu %s above: the list may be incomplete\n", a.trouble,
            a.trouble == 1 ? "problem" : "problems");
    return EXIT_TROUBLE;
  }
  return a.lines > 0 ? EXIT_STRAYS : EXIT_CLEAN;
}
