// Beast's compiled parts, built once (BOOST_BEAST_SEPARATE_COMPILATION is set for the
// whole build).
#include <boost/beast/src.hpp>
