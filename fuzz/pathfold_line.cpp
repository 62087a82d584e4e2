// Fuzz target for pathfold's line handling. The input's first byte chooses the buffers' starting
// capacity and an allocation size from which growth fails; the rest is the path list. Every line
// that starts with "/" is taken below a scratch tree of directories and links made once per
// process. The line handling only reads links and directories, so nothing but the list's output
// is written, and the fuzzer's own working directory is restored after every input. Checked: the
// run ends at the end of input (or out of memory where growth may fail), no zero byte is
// written, and without failures every line gives exactly one line, the same as a plain
// transcription of the resolution with growing strings gives.
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pathfold_fold.h"

namespace {

std::string root;
int home_fd = -1;  // the working directory the fuzzer runs in, restored after every input
size_t fail_from = SIZE_MAX;

void* fuzz_realloc(void* p, size_t n) { return n >= fail_from ? nullptr : realloc(p, n); }

int remove_entry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

void remove_tree() {
  if (!root.empty()) nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool make_tree() {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pathfold-fuzz-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) return false;
  char real[PATH_MAX];
  if (!realpath(name.data(), real)) return false;
  root = real;
  atexit(remove_tree);
  std::string pad;
  while (pad.size() < 600) pad += "./";
  const std::vector<std::string> dirs = {"/a", "/a/b", "/x", "/x/v"};
  const std::vector<std::pair<std::string, std::string>> links = {
      {"x", "/y"},
      {"t", "/a/l"},
      {"../x/t", "/a/up"},
      {root + "/y/v/t", "/a/abs"},
      {"../gone/t", "/a/dang"},
      {root + "/a/l", "/a/chain"},
      {"self", "/a/self"},
      {pad + "t", "/a/long"},
      {".", "/a/dot"},
      {"..", "/a/dd"},
      {"b/", "/a/slash"},
  };
  for (const auto& d : dirs)
    if (mkdir((root + d).c_str(), 0755) != 0) return false;
  for (const auto& [target, path] : links)
    if (symlink(target.c_str(), (root + path).c_str()) != 0) return false;
  return true;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The same resolution of one line's text, written plainly with growing strings.
std::string reference_fold(const std::string& text) {
  if (text.empty() || text[0] != '/') return text;
  std::string dir = text.substr(0, text.rfind('/') + 1);
  std::string path = text;
  bool entered = true;
  std::vector<char> target(64);
  ssize_t n;
  while ((n = readlink(text.c_str(), target.data(), target.size())) == static_cast<ssize_t>(target.size()))
    target.resize(2 * target.size());
  if (n >= 0) {
    path.assign(target.data(), static_cast<size_t>(n));
    if (path.empty() || path[0] != '/') entered = chdir(dir.c_str()) == 0;
  }
  size_t cut = path.rfind('/');
  std::string part = cut == std::string::npos ? "./" : path.substr(0, cut + 1);
  std::string leaf = cut == std::string::npos ? path : path.substr(cut + 1);
  std::string cwd;
  char* resolved = nullptr;
  if ((part[0] == '/' || entered) && chdir(part.c_str()) == 0 && (resolved = getcwd(nullptr, 0)))
    cwd = resolved;
  else
    cwd = part[0] == '/' ? part : dir + part;
  free(resolved);
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + leaf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (root.empty() && ((home_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 || !make_tree())) abort();
  if (size == 0) return 0;
  uint8_t mode = data[0];
  size_t start = 8 + (mode & 0x0f) * 8;
  bool may_fail = mode & 0x10;
  fail_from = may_fail ? start << (1 + (mode >> 5)) : SIZE_MAX;

  std::string input;
  for (const std::string& line : split_lines(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)))
    input += (line.empty() || line[0] != '/' ? line : root + line) + "\n";
  if (size > 1 && data[size - 1] != '\n') input.pop_back();
  if (input.empty()) return 0;

  if (chdir(root.c_str()) != 0) abort();
  fold_buffers b{fuzz_realloc};
  if (!open_buffers(&b, start)) return 0;
  FILE* in = fmemopen(input.data(), input.size(), "r");
  char* out_text = nullptr;
  size_t out_size = 0;
  FILE* out = open_memstream(&out_text, &out_size);
  if (!in || !out) abort();
  fold_status status = fold_lines(&b, in, out);
  if (fchdir(home_fd) != 0) abort();
  fclose(in);
  if (fclose(out) != 0) abort();
  std::string output(out_text, out_size);
  free(out_text);

  if (status != fold_status::end_of_input && !(may_fail && status == fold_status::out_of_memory)) abort();
  if (output.find('\0') != std::string::npos) abort();
  if (!output.empty() && output.back() != '\n') abort();
  if (may_fail) return 0;
  std::vector<std::string> in_lines = split_lines(input), out_lines = split_lines(output);
  if (in_lines.size() != out_lines.size()) abort();
  for (size_t i = 0; i < in_lines.size(); ++i) {
    std::string text = in_lines[i].substr(0, in_lines[i].find('\0'));
    if (out_lines[i] != reference_fold(text)) abort();
  }
  if (fchdir(home_fd) != 0) abort();
  return 0;
}
