// A host for the owner match's operations when they are built into an
// ordinary program: it records what the operations hand to the host, and
// its exit_error jumps back to the caller instead of ending the process.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <string>

#include "match_interface.h"

inline constexpr size_t STUB_MESSAGE_SIZE = 512;

struct stub_host {
  int exit_status = -1;                  ///< status given to the last exit_error, -1 if none
  char message[STUB_MESSAGE_SIZE] = {};  ///< its formatted message
  int check_inverse_calls = 0;
  const char* inverse_text = nullptr;    ///< arguments of the last check_inverse call
  int* inverse_invert = nullptr;
  int* inverse_index = nullptr;
  int inverse_count = -1;
  bool negate_in_check_inverse = false;  ///< check_inverse sets *invert
  match_descriptor* registered = nullptr;
  bool armed = false;
  jmp_buf exit_jump;
};

extern stub_host g_stub;

/// Forgets every recorded call; negation in check_inverse off.
void reset_stub_host();

/// Calls fn(); true when it returned, false when it ended through exit_error
/// (status and message are then in g_stub).
template <class Fn>
bool completes(Fn fn) {
  g_stub.exit_status = -1;
  g_stub.message[0] = '\0';
  g_stub.armed = true;
  if (setjmp(g_stub.exit_jump) != 0) {
    g_stub.armed = false;
    return false;
  }
  fn();
  g_stub.armed = false;
  return true;
}

/// Everything that fn() writes on standard output (fn must return normally).
template <class Fn>
std::string captured_stdout(Fn fn) {
  char* text = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&text, &size);
  if (!memory) return "<open_memstream failed>";
  fflush(stdout);
  FILE* saved = stdout;
  stdout = memory;
  fn();
  fflush(memory);
  stdout = saved;
  fclose(memory);
  std::string result(text, size);
  free(text);
  return result;
}
