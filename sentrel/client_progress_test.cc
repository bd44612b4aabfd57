#include "sentrel/client_progress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/support/wait_for.h"

namespace sentrel {
namespace {

// A loopback TCP connection: `writer` sends, `reader` may or may not read.
struct Connection {
  Connection() {
    base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    writer = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(writer.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    reader = base::UniqueFd(::accept(listener.get(), nullptr, nullptr));
    ::fcntl(writer.get(), F_SETFL, O_NONBLOCK);
  }
  // Writes until the connection takes no more.
  void fill() {
    std::string block(64 * 1024, 'x');
    while (::write(writer.get(), block.data(), block.size()) > 0) {
    }
  }
  size_t drain(size_t most) {
    std::string buf(most, '\0');
    ssize_t n = ::recv(reader.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  base::UniqueFd writer, reader;
};

TEST(ClientProgressTest, TellsAReaderThatStoppedFromOneThatReads) {
  Connection c;
  const ClientProgress fresh = clientProgress(c.writer.get());
  ASSERT_TRUE(fresh.known);
  EXPECT_EQ(fresh.queued, 0u);
  EXPECT_FALSE(stalledSince(fresh, clientProgress(c.writer.get())));  // nothing waits for it

  c.fill();
  const ClientProgress full = clientProgress(c.writer.get());
  EXPECT_GT(full.queued, 0u);
  EXPECT_TRUE(stalledSince(full, clientProgress(c.writer.get())));  // it reads nothing

  // Reading frees room in its window: what waited goes out and is acknowledged.
  ClientProgress after = full;
  testsupport::WaitFor([&] {  // a moment for the window update
    while (c.drain(1 << 20) > 0) {
    }
    after = clientProgress(c.writer.get());
    return after.acked != full.acked;
  });
  EXPECT_GT(after.acked, full.acked);
  EXPECT_FALSE(stalledSince(full, after));

  EXPECT_FALSE(clientProgress(-1).known);
  EXPECT_FALSE(stalledSince(ClientProgress{}, full));
}

}  // namespace
}  // namespace sentrel
