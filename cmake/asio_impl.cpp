// The one translation unit that compiles Asio, its SSL support and Beast for the
// whole program (separate compilation: every other file only sees declarations).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
