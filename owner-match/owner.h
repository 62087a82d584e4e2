// The owner match: its record, flag bits, options and operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "match_interface.h"

inline constexpr uint8_t OWNER_UID = 1;
inline constexpr uint8_t OWNER_GID = 2;
inline constexpr uint8_t OWNER_PID = 4;
inline constexpr uint8_t OWNER_SID = 8;
inline constexpr uint8_t OWNER_CMD = 16;

inline constexpr size_t OWNER_COMMAND_SIZE = 16;
/// The longest command text accepted; the last of its bytes is not kept.
inline constexpr int OWNER_COMMAND_MAX = 16;
inline constexpr int OWNER_EXIT_STATUS = 2;
inline constexpr uint32_t OWNER_CACHE_BIT = 0x4000;

/// The record as the kernel's packet filter reads it, in host byte order.
struct owner_record {
  uint32_t uid;
  uint32_t gid;
  uint32_t pid;
  uint32_t sid;
  char command[OWNER_COMMAND_SIZE];
  uint8_t match_flags;
  uint8_t invert_flags;
  uint8_t reserved[2];
};
static_assert(sizeof(owner_record) == 36);
static_assert(offsetof(owner_record, uid) == 0);
static_assert(offsetof(owner_record, gid) == 4);
static_assert(offsetof(owner_record, pid) == 8);
static_assert(offsetof(owner_record, sid) == 12);
static_assert(offsetof(owner_record, command) == 16);
static_assert(offsetof(owner_record, match_flags) == 32);
static_assert(offsetof(owner_record, invert_flags) == 33);
static_assert(offsetof(owner_record, reserved) == 34);

extern const option owner_options[];
extern match_descriptor owner_descriptor;

/// Prints the help text on standard output.
void owner_help();
/// Sets OWNER_CACHE_BIT in *cache_flags; nothing else changes.
void owner_init(match_header* block, uint32_t* cache_flags);
/// Takes the option with value `code` and its value `optarg` into the record
/// behind *block and sets *flags to 1; returns 1, or 0 for a code that is not
/// the owner match's. A bad value ends the run through exit_error.
int owner_parse(int code, char** argv, int invert, uint32_t* flags, const void* rule,
                uint32_t* cache_flags, match_header** block);
/// Returns only when `flags` shows that an option was taken.
void owner_final_check(uint32_t flags);
/// Writes one field of the record on standard output, if its bit is set.
void put_owner_item(const owner_record* record, uint8_t bit, int numeric, const char* label);
/// Writes the match for a reader; ids as numbers when `numeric` is nonzero.
void owner_print(const void* rule, const match_header* block, int numeric);
/// Writes the match as the options that owner_parse reads back.
void owner_save(const void* rule, const match_header* block);
