#include "shell_match_reference.h"

int reference_shell_match(const char* s, const char* p, std::string* messages) {
  switch (*p) {
    case '\0':
      return *s == '\0' ? 1 : 0;
    case '/':
      if (p[1] == '*' && p[2] == '*') {
        if (*s != '/') return 0;
        if (p[3] == '\0') return 1;
        if (p[3] != '/') {
          *messages += "Bad expression.\n";
          return -1;
        }
        for (const char* at = s; *at; ++at)
          if (*at == '/' && reference_shell_match(at, p + 3, messages)) return 1;
        return 0;
      }
      if (*s != '/') return 0;
      return reference_shell_match(s + 1, p + 1, messages) ? 1 : 0;
    case '*':
      // A star stops at a slash: it matches nothing there and the pattern moves on.
      if (*s == '/') return reference_shell_match(s, p + 1, messages);
      if (reference_shell_match(s, p + 1, messages)) return 1;
      if (*s == '\0') return 0;
      return reference_shell_match(s + 1, p, messages) ? 1 : 0;
    case '?':
      if (*s == '\0' || *s == '/') return 0;
      return reference_shell_match(s + 1, p + 1, messages);
    case '[': {
      if (*s == '\0') return 0;
      const signed char c = static_cast<signed char>(*s);
      const char* q = p + 1;
      bool negated = *q == '!' || *q == '^';
      if (negated) ++q;
      bool found = false;
      // A "]" right after the opening bracket or its negation is a literal member, not the end of
      // the set.
      if (*q == ']') {
        found = c == ']';
        ++q;
      }
      for (;;) {
        if (*q == '\0') {
          *messages += "Bad shell expression\n";
          return -1;
        }
        if (*q == ']') break;
        // A "-" just before the closing bracket is literal; ranges compare as signed chars, so
        // bytes above 127 fall below every ASCII character.
        if (q[1] == '-' && q[2] != ']' && q[2] != '\0') {
          if (static_cast<signed char>(q[0]) <= c && c <= static_cast<signed char>(q[2])) found = true;
          q += 3;
        } else {
          if (static_cast<signed char>(*q) == c) found = true;
          ++q;
        }
      }
      if (found == negated) return 0;
      return reference_shell_match(s + 1, q + 1, messages) ? 1 : 0;
    }
    default:
      if (*p != *s) return 0;
      return reference_shell_match(s + 1, p + 1, messages) ? 1 : 0;
  }
}
