// The fixed filter directory of patwhich, made private to a test.
#pragma once

#include <string>

#include "harness.h"

/// The filter directory as patwhich names it (no trailing "/").
std::string filter_dir();

/// Keeps an empty, writable parent of the filter directory visible only in the
/// sandbox's namespace, without writing to the disk: a tmpfs over the parent if
/// it exists, else an overlay over its nearest existing ancestor whose upper
/// layer is a tmpfs, where the missing directories are then made.
class private_filter_parent {
 public:
  private_filter_parent() = default;
  ~private_filter_parent();
  private_filter_parent(const private_filter_parent&) = delete;
  private_filter_parent& operator=(const private_filter_parent&) = delete;

  /// Sets it up inside an entered sandbox; false with the reason in `why`.
  [[nodiscard]] bool set_up(sporn::test::Sandbox* sandbox, std::string* why);

 private:
  std::string overlay_;
};
