// The connection of a POST exchange: the host's name looked up, then the first of its addresses that
// takes a TCP connection.
#pragma once

#include "base/files.h"
#include "rpc/exchange.h"
#include "rpc/url.h"

namespace rpc {

/// A non-blocking socket connected to the endpoint; the last address's error otherwise, or kAborted
/// when the stop or the deadline came first.
Step<base::UniqueFd> dial(const PostEndpoint& to, Waits& waits);

}  // namespace rpc
