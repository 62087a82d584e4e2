// The lookup of patwhich written as the plain loop over every line and every
// path: the reference its index is held to, and the floor of its benchmark.
#pragma once

#include <cstdio>

/// Tries every line of every entry of `dir` (listing order, then line order)
/// against each of the `count` paths in order; writes "ENTRY: PATH" on `out`
/// for every non-zero result, after the matcher's message on `err` for a
/// malformed line. Returns 0, or 1 with "DIR: reason" on `err` when `dir`
/// can't be listed.
int plain_patwhich(const char* dir, int count, const char* const* paths, FILE* out, FILE* err);
