// The header a forwarded TCP connection may start with, so that the local
// service learns the public client's address (PROXY protocol v1 text or v2
// binary form). Pure: no sockets, no state.
#pragma once

#include <string>
#include <string_view>

#include "client/client.h"

namespace corvale::client {

// The header for a connection from `source` to `destination`, both
// "host:port" / "[v6]:port" with a literal IP address. Empty for Off. A
// source that is not such an address gives the form for an unknown origin
// (v1 "UNKNOWN", v2 LOCAL); a destination that is not one becomes the
// unspecified address of the source's family with port 0.
std::string EncodeProxyHeader(ProxyHeader version, std::string_view source,
                              std::string_view destination);

}  // namespace corvale::client
