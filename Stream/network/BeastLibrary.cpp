// The non-template code of Boost.Beast, compiled once for the whole library. Every target that includes
// Beast headers builds with BOOST_BEAST_SEPARATE_COMPILATION (set publicly on the library), so all of them
// link against this one copy; mixing the two settings would break the one-definition rule.
#include <boost/beast/src.hpp>
