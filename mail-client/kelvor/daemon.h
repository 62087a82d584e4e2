// The conversation with the content-scanner daemon over its UNIX stream socket.
#pragma once

#include <cstddef>

#include "command_line.h"
#include "status.h"

constexpr char SOCKET_PATH[] = KELVOR_SOCKET_PATH;
constexpr size_t FIELD_LIMIT = 8192;
constexpr size_t STATUS_BUFFER_SIZE = 8;
constexpr size_t STATUS_RECEIVE_SIZE = 6;
constexpr char NULL_ADDRESS[] = "<>";
constexpr char END_BYTE = 0x03;

/// Copies `src` into the `size`-byte area `dst`, cut to `size` - 1 characters
/// and always terminated unless `size` is 0; returns the length of `src`.
size_t bounded_strcpy(char* dst, const char* src, size_t size);

/// Runs one lock-step exchange: the spool directory, the sender, each
/// recipient, the end byte, then one receive of the status. Every socket call
/// waits only for what is left of `timeout_seconds`, counted from the start.
/// Returns the status's result code (status_result_code), or EX_TEMPFAIL
/// after logging when a recipient is END_BYTE alone, which the daemon could
/// not tell from the end of the envelope (nothing is sent then), or when a
/// socket call failed or the time ran out.
int converse(const char* spool_dir, const CommandLine& line, int timeout_seconds);

/// The result code for the `size` bytes of a received status: EX_TEMPFAIL
/// when there are none; their value when they are a decimal number from 0 to
/// 255, white space around it allowed; else EX_TEMPFAIL after logging them,
/// escaped, as an error.
int status_result_code(const char* status, size_t size);
