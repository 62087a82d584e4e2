// The exit statuses of the audit tools.
#pragma once

constexpr int EXIT_DONE = 0;    ///< the whole output was written
constexpr int EXIT_FAILED = 1;  ///< the run failed, or its output could not be written
