// The one translation unit that compiles Asio and Beast; every other file is
// built with the separate-compilation switches and only includes declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
