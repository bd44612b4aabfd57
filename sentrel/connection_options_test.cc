// Connection options over real loopback sockets.
#include "sentrel/connection_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "sentrel/pool.h"

namespace sentrel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A failed query returns a text that equals no algorithm name, so the comparison fails and shows
// the cause.
std::string congestionControl(tcp::socket& s) {
  char name[16] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "getsockopt failed";
  return std::string(name);
}

// Without an error_code argument get_option throws, so a failed query cannot pass for false.
bool noDelay(tcp::socket& s) {
  tcp::no_delay opt;
  s.get_option(opt);
  return opt.value();
}

TEST(ConnectionOptions, LoopbackAddresses) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},         {"127.1.2.3", true},  {"::1", true},
      {"::ffff:127.0.0.1", true},  {"10.0.0.1", false},  {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false},      {"::", false},        {"0.0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(asio::ip::make_address(c.address)), c.loopback) << c.address;
  EXPECT_EQ(unmapped(asio::ip::make_address("::ffff:192.0.2.7")).to_string(), "192.0.2.7");
  EXPECT_EQ(unmapped(asio::ip::make_address("2001:db8::7")).to_string(), "2001:db8::7");
}

// A peer on this host: the accepted side (IPv4, and IPv4 through a dual-stack listener) and the
// pool's connection to the child send at once and use Reno, whatever the host's default.
TEST(ConnectionOptions, LoopbackConnectionsSendAtOnceWithReno) {
  asio::io_context ioc;
  for (const auto& listenOn : {asio::ip::address(asio::ip::address_v4::loopback()),
                               asio::ip::address(asio::ip::address_v6::any())}) {
    tcp::acceptor acc(ioc);
    acc.open(listenOn.is_v6() ? tcp::v6() : tcp::v4());
    // Lets the IPv6 listener take the IPv4 client below, whose address then arrives in the mapped
    // form ::ffff:127.0.0.1.
    if (listenOn.is_v6()) acc.set_option(asio::ip::v6_only(false));
    // Port 0 lets the system pick a free one; the client reads it back from local_endpoint.
    acc.bind(tcp::endpoint(listenOn, 0));
    acc.listen();
    tcp::socket client(ioc);
    // The kernel completes the handshake through the listen queue, so this blocking connect
    // returns before accept is called on the same thread.
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), acc.local_endpoint().port()));
    tcp::socket accepted = acc.accept();
    setConnectionOptions(accepted, accepted.remote_endpoint().address());
    EXPECT_TRUE(noDelay(accepted)) << listenOn;
    EXPECT_EQ(congestionControl(accepted), "reno") << listenOn;
  }

  // Nothing accepts on this side: the listen queue is enough for the pool's connect to succeed.
  tcp::acceptor child(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ChildPool pool(child.local_endpoint());
  std::optional<ChildConnection> up;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        up = co_await pool.acquire(ec);
      },
      asio::detached);
  // The coroutine refers to locals of this test and runs only inside this call, which returns once
  // no work is left; up must not be read before it.
  ioc.run();
  ASSERT_TRUE(up);
  EXPECT_TRUE(noDelay(up->socket));
  EXPECT_EQ(congestionControl(up->socket), "reno");
}

}  // namespace
}  // namespace sentrel
