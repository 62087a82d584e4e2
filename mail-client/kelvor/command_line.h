// kelvor's command line: sender recipient... [-- agent [argument...]].
#pragma once

/// The command line, split once: every field points into argv.
struct CommandLine {
  const char* sender = nullptr;
  /// The recipients, up to LOCAL_DELIVERY_MARKER or the end.
  char* const* recipients = nullptr;
  int recipient_count = 0;
  /// The agent's path and its arguments after LOCAL_DELIVERY_MARKER,
  /// null-terminated; null without the marker, and its first element null
  /// when nothing follows the marker.
  char* const* agent = nullptr;
};

/// Splits argv into *line. False after logging when there are fewer than a
/// sender and one argument after it.
[[nodiscard]] bool split_command_line(int argc, char* const argv[], CommandLine* line);
