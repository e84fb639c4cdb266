// A client end of a socketpair adopted by a Server, for the loop's tests:
// frames out, frames back as they come.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "kolvek/proto/kobj.pb.h"

#include "check.h"
#include "frame.h"
#include "server.h"

namespace kolvek_engine {

struct Client {
  int fd = -1;
  std::string in;
  Client() = default;
  Client(Client&& o) noexcept : fd(o.fd), in(std::move(o.in)) { o.fd = -1; }
  Client(const Client&) = delete;
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::uint8_t flags, const std::string& payload) {
    const std::string f = encode_frame(flags, payload);
    CHECK_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  }
  // Reads whatever is there without waiting; false on end of stream.
  bool pump() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      return n != 0;
    }
  }
  bool frame(std::uint8_t* flags, std::string* payload) {
    if (in.size() < kHeaderSize) return false;
    const Header h = decode_header(in.data());
    if (in.size() < kHeaderSize + h.length) return false;
    *flags = h.flags;
    *payload = in.substr(kHeaderSize, h.length);
    in.erase(0, kHeaderSize + h.length);
    return true;
  }
};

inline void connect(Server& s, Client& c) {
  int sv[2];
  CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
  s.adopt(sv[0]);
  c.fd = sv[1];
}

// A scene whose dump is about `bytes` long.
inline void fill_scene(Server& s, std::size_t bytes) {
  for (std::uint64_t id = 1; id * 300 < bytes; ++id) {
    kolvek::Kobj e;
    e.set_id(id);
    e.set_type("Text");
    e.set_name(std::string(200, 'n') + std::to_string(id));
    s.scene().handle(std::move(e), false, false);
  }
}

}  // namespace kolvek_engine
