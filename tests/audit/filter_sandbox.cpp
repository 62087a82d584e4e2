/*
 * Gives a test a private, writable parent for patwhich's filter directory inside the sandbox's
 * mount namespace. set_up_filter_parent mounts a tmpfs over the parent when it exists, or else an
 * overlay over its nearest existing ancestor, and then creates the missing directories inside it;
 * the destructor detaches that overlay.
 */
#include "filter_sandbox.h"

#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a/b" gives "/a"; "/a" and a name without a slash give "/".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

std::string filter_dir() {
  std::string dir = PATWHICH_FILTER_DIR;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

FilterSandboxTest::~FilterSandboxTest() {
  if (!overlay_.empty()) umount2(overlay_.c_str(), MNT_DETACH);
}

bool FilterSandboxTest::set_up_filter_parent(std::string* why) {
  sporn::test::Sandbox* sandbox = &sandbox_;
  const std::string parent = parent_of(filter_dir());
  if (is_directory(parent)) {
    if (sandbox->tmpfs(parent)) return true;
    *why = "tmpfs over " + parent + ": " + strerror(errno);
    return false;
  }
  // The climb uses lstat, so a dangling link counts as existing and stops it there.
  std::string ancestor = parent_of(parent);
  while (!exists(ancestor)) ancestor = parent_of(ancestor);
  if (ancestor == "/" || !is_directory(ancestor)) {
    *why = "no directory to lay an overlay over for " + parent;
    return false;
  }
  const std::string layers = sandbox->scratch() + "/layers";
  // The upper and work directories live on a fresh tmpfs, so writes through the overlay never
  // reach the disk.
  if (mkdir(layers.c_str(), 0700) != 0 || !sandbox->tmpfs(layers) ||
      mkdir((layers + "/upper").c_str(), 0755) != 0 || mkdir((layers + "/work").c_str(), 0755) != 0) {
    *why = "overlay layers: " + std::string(strerror(errno));
    return false;
  }
  const std::string options =
      "lowerdir=" + ancestor + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
  if (mount("overlay", ancestor.c_str(), "overlay", 0, options.c_str()) != 0) {
    *why = "overlay over " + ancestor + ": " + strerror(errno);
    return false;
  }
  // Recorded before the check below, so the destructor detaches the mount even when that check
  // fails.
  overlay_ = ancestor;
  struct statfs fs {};
  if (statfs(ancestor.c_str(), &fs) != 0 || fs.f_type != OVERLAYFS_SUPER_MAGIC) {
    *why = ancestor + " is not the overlay just mounted";
    return false;
  }
  // Creates each missing component in turn: ancestor "/opt" and parent "/opt/a/b" give "/opt/a",
  // then "/opt/a/b"; components that already exist are accepted.
  for (size_t at = ancestor.size() + 1; at <= parent.size(); ++at) {
    if (at != parent.size() && parent[at] != '/') continue;
    if (mkdir(parent.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) {
      *why = "mkdir " + parent.substr(0, at) + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}
