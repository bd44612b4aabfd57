// Where libnghttp2 gets its memory: from malloc, except blocks of 16 KiB and more (a session's
// outbound frame buffer, made with the session), which get pages of their own. A page the session
// never writes is never backed by memory. DATA frames put only their 9-byte header there (their
// payload goes from the stream's ring straight to the write batch), and the other frames sentrel
// sends are small: a connection holds one page of its frame buffer, not four.
#pragma once

#include <nghttp2/nghttp2.h>

namespace sentrel {

/// The allocator for nghttp2_session_server_new3.
nghttp2_mem* h2Memory();

}  // namespace sentrel
