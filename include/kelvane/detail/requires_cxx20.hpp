// Stops a compile below C++20 with one clear message, before the first use of a C++20 facility would
// stop it with a less clear one. Included first by every public header.
#pragma once

#if __cplusplus < 202002L
#error "kelvane needs C++20 or later: compile with -std=c++20 (or a later standard)"
#endif
