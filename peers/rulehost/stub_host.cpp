/*
 * Host functions for tests. register_match, exit_error and check_inverse store their arguments in
 * g_stub. exit_error jumps back into completes() when armed and aborts otherwise. check_inverse
 * sets *invert and returns 1 only when negate_in_check_inverse is on.
 */
#include "stub_host.h"

#include <cstdarg>
#include <cstdlib>

stub_host g_stub;

void reset_stub_host() {
  g_stub.exit_status = -1;
  g_stub.message[0] = '\0';
  g_stub.check_inverse_calls = 0;
  g_stub.inverse_text = nullptr;
  g_stub.inverse_invert = nullptr;
  g_stub.inverse_index = nullptr;
  g_stub.inverse_count = -1;
  g_stub.negate_in_check_inverse = false;
  g_stub.registered = nullptr;
}

extern "C" void register_match(match_descriptor* descriptor) { g_stub.registered = descriptor; }

extern "C" void exit_error(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(g_stub.message, sizeof g_stub.message, format, args);
  va_end(args);
  g_stub.exit_status = status;
  // Outside completes() there is no setjmp to return to, so the run stops loudly.
  if (!g_stub.armed) {
    fprintf(stderr, "exit_error outside completes(): %s\n", g_stub.message);
    abort();
  }
  longjmp(g_stub.exit_jump, 1);
}

extern "C" int check_inverse(const char* text, int* invert, int* option_index, int count) {
  ++g_stub.check_inverse_calls;
  g_stub.inverse_text = text;
  g_stub.inverse_invert = invert;
  g_stub.inverse_index = option_index;
  g_stub.inverse_count = count;
  if (!g_stub.negate_in_check_inverse) return 0;
  *invert = 1;
  return 1;
}
