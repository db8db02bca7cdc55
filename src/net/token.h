// The one completion token of our coroutines: an asynchronous call completes
// with its error as the first value of a tuple, never as an exception, so
// errors stay values across the code as everywhere else.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace corvale::net {

using DefaultToken = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;
inline constexpr DefaultToken use_tuple{};

// I/O objects whose calls take use_tuple when no token is given.
template <class T>
using Tupled = DefaultToken::as_default_on_t<T>;
using TcpSocket = Tupled<asio::ip::tcp::socket>;
using UdpSocket = Tupled<asio::ip::udp::socket>;
using Timer = Tupled<asio::steady_timer>;

}  // namespace corvale::net
