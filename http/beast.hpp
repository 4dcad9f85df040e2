// The parts of Boost.Beast (and the Asio buffer type its parser takes) that
// this server uses, included in the one order that g++ 12 in C++20 needs:
// <utility> first, or some Asio headers fail to compile.
#pragma once

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
