// rulehost: a small stand-in for the host packet-filter rule tool. It loads
// one match plug-in, lets it read the match's options from the command line,
// and shows the resulting match as the plug-in lists and saves it.
#include <dlfcn.h>
#include <getopt.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "match_interface.h"

namespace {

constexpr int EXIT_USAGE = 2;
// Match option codes are shifted above 255 so they cannot collide with host letters, with
// getopt_long's 1 for a plain word, or with '?'. A match val of 3 arrives as 259 and goes back to
// parse as 3.
constexpr int OPTION_OFFSET = 256;
// A descriptor whose record is larger than this is refused in load_match.
constexpr uint32_t MAX_RECORD_SIZE = 4096;

constexpr char USAGE[] =
    "Usage: rulehost [-d DIR] [-c FLAGS] [-n] [-x] -m NAME [[!] --OPTION VALUE]...\n"
    "  -d, --plugin-dir DIR   load plug-ins from DIR (default " OWNER_PLUGIN_DIR ")\n"
    "  -m, --match NAME       load DIR/NAME.so; the options after it are the match's\n"
    "  -c, --cache-flags N    the rule's cache flags before the match's init (default 0)\n"
    "  -n, --numeric          list user and group ids as numbers\n"
    "  -x, --hex              also show the record's bytes in hexadecimal and the cache flags\n"
    "  -h, --help             show this text and the options of the match loaded so far\n"
    "A \"!\" before a match option, or in place of its value, negates it.\n";

// No terminator here; set_options appends the match's entries and then the zero entry.
const option HOST_OPTIONS[] = {
    {"plugin-dir", required_argument, nullptr, 'd'},
    {"match", required_argument, nullptr, 'm'},
    {"cache-flags", required_argument, nullptr, 'c'},
    {"numeric", no_argument, nullptr, 'n'},
    {"hex", no_argument, nullptr, 'x'},
    {"help", no_argument, nullptr, 'h'},
};

// Passed to the plug-in as its opaque rule pointer. parse gets &block so it can replace the block,
// and match_flags is what final_check later inspects.
struct rule {
  uint32_t cache_flags = 0;
  match_descriptor* match = nullptr;
  match_header* block = nullptr;
  uint32_t match_flags = 0;
};

// What the plug-in's calls back into the host reach: the descriptor that its
// _init registers, and the command line that check_inverse reads on from.
struct host_state {
  match_descriptor* registered = nullptr;
  int argc = 0;
  char** argv = nullptr;
};
host_state host;

// The host's own options, then the loaded match's, then the terminator.
void set_options(std::vector<option>* options, const match_descriptor* match) {
  options->assign(std::begin(HOST_OPTIONS), std::end(HOST_OPTIONS));
  for (const option* o = match ? match->options : nullptr; o && o->name; ++o) {
    option merged = *o;
    merged.val += OPTION_OFFSET;
    options->push_back(merged);
  }
  options->push_back(option{});
}

// Loads DIR/NAME.so, whose _init registers its descriptor, then gives the
// match a zero-filled block and runs its init.
void load_match(const std::string& dir, const char* name, rule* r, std::vector<option>* options) {
  if (r->match) exit_error(EXIT_USAGE, "only one match per rule");
  std::string path = dir + "/" + name + ".so";
  host.registered = nullptr;
  // RTLD_NOW resolves every symbol at once. The plug-in's _init runs inside dlopen and calls
  // register_match, so host.registered is cleared first to catch a library that registers nothing.
  if (!dlopen(path.c_str(), RTLD_NOW)) exit_error(EXIT_USAGE, "can't load match `%s': %s", name, dlerror());
  match_descriptor* match = host.registered;
  if (!match || strncmp(match->name, name, MATCH_NAME_SIZE) != 0)
    exit_error(EXIT_USAGE, "%s did not register the match `%s'", path.c_str(), name);
  if (match->size > MAX_RECORD_SIZE || !match->parse || !match->final_check || !match->init)
    exit_error(EXIT_USAGE, "match `%s' has an unusable descriptor", name);

  uint32_t block_size = MATCH_HEADER_SIZE + match->size;
  r->block = static_cast<match_header*>(calloc(1, block_size));
  if (!r->block) exit_error(EXIT_USAGE, "out of memory");
  r->block->block_size = block_size;
  // calloc already zeroed the block, so copying at most size-1 bytes leaves the name terminated.
  strncpy(r->block->name, name, MATCH_BLOCK_NAME_SIZE - 1);
  r->match = match;
  // init sees the cache flags set so far, so order matters. For the owner match, -c 1 -m owner
  // ends with 0x4001, while -m owner -c 1 overwrites init's bit and ends with 1.
  match->init(r->block, &r->cache_flags);
  set_options(options, match);
}

[[noreturn]] void show_help(const rule& r) {
  fputs(USAGE, stdout);
  // Only a match loaded before -h can add its help.
  if (r.match && r.match->help) {
    fputs("\n", stdout);
    r.match->help();
  }
  exit(0);
}

void show_record(const rule& r) {
  const unsigned char* record = reinterpret_cast<const unsigned char*>(r.block) + MATCH_HEADER_SIZE;
  printf("record: ");
  // Only the record bytes after the header are shown; the header's fields are not.
  for (uint32_t i = 0; i < r.match->size; ++i) printf("%02x", record[i]);
  printf("\ncache: 0x%08x\n", r.cache_flags);
}

}  // namespace

// Reached from a plug-in's _init while load_match's dlopen runs.
extern "C" void register_match(match_descriptor* descriptor) { host.registered = descriptor; }

extern "C" void exit_error(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("rulehost: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(status);
}

// "--opt ! value": the negation takes the place of the value, and the word
// after it becomes the option's value.
extern "C" int check_inverse(const char* text, int* invert, int* option_index, int) {
  if (!text || strcmp(text, "!") != 0) return 0;
  if (*invert) exit_error(EXIT_USAGE, "multiple `!' flags not allowed");
  *invert = 1;
  // The trailing int is ignored. With an index, the word at it becomes optarg and the index moves
  // past it, so "--opt ! 5" yields invert 1 and the value 5.
  if (option_index) {
    if (*option_index >= host.argc) exit_error(EXIT_USAGE, "no value after `!'");
    optarg = host.argv[*option_index];
    ++*option_index;
  }
  return 1;
}

int main(int argc, char** argv) {
  host.argc = argc;
  host.argv = argv;
  std::string dir = OWNER_PLUGIN_DIR;
  bool numeric = false;
  bool hex = false;
  int invert = 0;
  rule r;
  std::vector<option> options;
  set_options(&options, nullptr);

  int c;
  // The leading '-' makes getopt_long return 1 for each plain word in place, which is how a lone
  // "!" is seen. options.data() is read again on each call because load_match rebuilds the vector.
  while ((c = getopt_long(argc, argv, "-d:m:c:nxh", options.data(), nullptr)) != -1) {
    // A pending negation may only be followed by a match option.
    if (invert && c != 1 && c < OPTION_OFFSET) exit_error(EXIT_USAGE, "`!' must stand before a match option");
    switch (c) {
      case 'd': dir = optarg; break;
      case 'm': load_match(dir, optarg, &r, &options); break;
      case 'c': {
        char* end = nullptr;
        r.cache_flags = static_cast<uint32_t>(strtoul(optarg, &end, 0));
        if (end == optarg || *end != '\0') exit_error(EXIT_USAGE, "bad cache flags `%s'", optarg);
        break;
      }
      case 'n': numeric = true; break;
      case 'x': hex = true; break;
      // show_help never returns.
      case 'h': show_help(r);
      case 1:
        if (strcmp(optarg, "!") != 0) exit_error(EXIT_USAGE, "unexpected argument `%s'", optarg);
        if (invert) exit_error(EXIT_USAGE, "multiple `!' flags not allowed");
        invert = 1;
        break;
      default:
        // Unknown options come back as '?' and land here.
        if (c < OPTION_OFFSET || !r.match) {
          fputs(USAGE, stderr);
          free(r.block);
          return EXIT_USAGE;
        }
        if (!r.match->parse(c - OPTION_OFFSET, argv, invert, &r.match_flags, &r, &r.cache_flags, &r.block))
          exit_error(EXIT_USAGE, "match `%s' did not take option code %d", r.match->name, c - OPTION_OFFSET);
        // A negation covers just one match option.
        invert = 0;
        break;
    }
  }
  if (invert) exit_error(EXIT_USAGE, "`!' is not followed by an option");
  if (!r.match) exit_error(EXIT_USAGE, "no match given (-m NAME)");
  r.match->final_check(r.match_flags);

  printf("list: ");
  // print and save are optional; without them the line stays empty.
  if (r.match->print) r.match->print(&r, r.block, numeric ? 1 : 0);
  printf("\nsave: ");
  if (r.match->save) r.match->save(&r, r.block);
  printf("\n");
  if (hex) show_record(r);
  free(r.block);
  // Catches write errors on standard output, such as a closed pipe or a full disk, that printf
  // alone would not report.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("rulehost: standard output");
    return 1;
  }
  return 0;
}
