// The compiled bodies of Asio, Asio-SSL and Beast, built once for the whole
// network library (separate compilation keeps every other network TU lighter).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
