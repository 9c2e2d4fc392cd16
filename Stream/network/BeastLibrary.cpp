// The non-template code of Boost.Beast, compiled once for the whole library. Every target that includes
// Beast headers builds with BOOST_BEAST_SEPARATE_COMPILATION (set publicly on the library), so all of them
// link against this one copy; mixing the two settings would break the one-definition rule.
// Under AddressSanitizer GCC sees through Beast's HTTP parser and static strings less well and warns about
// code that is correct; those warnings are about the library, not ours, so they are silenced here only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
#include <boost/beast/src.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
