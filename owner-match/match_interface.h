// The extension interface between the host rule tool and the match plug-ins
// that it loads: the match block, the match descriptor with its operations,
// and the three functions that the host exports to every plug-in.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdint>

/// Every match block starts with this header, written by the host; the
/// match's record follows it directly.
inline constexpr uint32_t MATCH_HEADER_SIZE = 32;
inline constexpr size_t MATCH_NAME_SIZE = 32;
inline constexpr size_t MATCH_BLOCK_NAME_SIZE = 28;
inline constexpr size_t MATCH_HOST_WORDS = 4;

struct match_header {
  uint32_t block_size;               ///< header and record together, in bytes
  char name[MATCH_BLOCK_NAME_SIZE];  ///< the match's name, zero-padded
};
static_assert(sizeof(match_header) == MATCH_HEADER_SIZE);

/// The operations that a plug-in hands to the host. Arguments the plug-in is
/// free to ignore are named after what the host passes in them.
using match_help_op = void (*)();
using match_init_op = void (*)(match_header* block, uint32_t* cache_flags);
using match_parse_op = int (*)(int code, char** argv, int invert, uint32_t* flags, const void* rule,
                               uint32_t* cache_flags, match_header** block);
using match_final_check_op = void (*)(uint32_t flags);
using match_print_op = void (*)(const void* rule, const match_header* block, int numeric);
using match_save_op = void (*)(const void* rule, const match_header* block);

struct match_descriptor {
  match_descriptor* next;        ///< the host's link; null in the plug-in
  char name[MATCH_NAME_SIZE];    ///< zero-padded
  const char* version;
  uint32_t size;                 ///< bytes of record behind the header
  uint32_t userspace_size;
  match_help_op help;
  match_init_op init;
  match_parse_op parse;
  match_final_check_op final_check;
  match_print_op print;
  match_save_op save;
  const option* options;         ///< for getopt_long, ended by an all-zero entry
  uint32_t host_words[MATCH_HOST_WORDS];  ///< the host's; zero in the plug-in
};

// The layout must be the same for every plug-in and host of one word size.
static_assert(offsetof(match_descriptor, name) == sizeof(void*));
static_assert(offsetof(match_descriptor, version) == sizeof(void*) + MATCH_NAME_SIZE);
static_assert(offsetof(match_descriptor, size) == 2 * sizeof(void*) + MATCH_NAME_SIZE);
static_assert(offsetof(match_descriptor, userspace_size) == 2 * sizeof(void*) + MATCH_NAME_SIZE + 4);
static_assert(offsetof(match_descriptor, help) == 2 * sizeof(void*) + MATCH_NAME_SIZE + 8);
static_assert(offsetof(match_descriptor, options) == 8 * sizeof(void*) + MATCH_NAME_SIZE + 8);
static_assert(offsetof(match_descriptor, host_words) == 9 * sizeof(void*) + MATCH_NAME_SIZE + 8);

extern "C" {
/// Host: takes a plug-in's descriptor; called from the plug-in's _init.
void register_match(match_descriptor* descriptor);
/// Host: reports the printf-style message and ends the run with `status`.
[[noreturn]] void exit_error(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Host: looks at an option's value text for a negation; may set *invert and
/// advance *option_index (when not null). Nonzero when `text` was a negation.
int check_inverse(const char* text, int* invert, int* option_index, int count);
}
