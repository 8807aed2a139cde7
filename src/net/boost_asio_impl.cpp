// Asio's compiled parts, built once for every program instead of inline in every file
// that includes Asio (BOOST_ASIO_SEPARATE_COMPILATION is set for the whole build).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
