// The one translation unit that compiles Asio, Asio's TLS layer and Beast; every other file
// of this package uses them as declarations only (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
