// Preloaded into pathfold by its tests: realloc fails for sizes of FAILREALLOC_FROM bytes and
// more, so that the program meets real allocation failures.
#include <cstdint>
#include <cstdlib>

extern "C" void* __libc_realloc(void* p, size_t n);

namespace {
bool ready = false;
size_t fail_from = SIZE_MAX;
}  // namespace

extern "C" __attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
  if (!ready) {
    const char* from = getenv("FAILREALLOC_FROM");
    if (from) fail_from = strtoull(from, nullptr, 10);
    ready = true;
  }
  if (n >= fail_from) return nullptr;
  return __libc_realloc(p, n);
}
