// SHA-256 and HMAC-SHA256 against known digests (FIPS 180-4, RFC 4231, and
// Python's hashlib and hmac for keys and messages at block edges), and the
// engine's side of the handshake.
#include <initializer_list>
#include <string>

#include "auth.h"
#include "check.h"
#include "hmac.h"

using namespace kolvek_engine;

namespace {

std::string hex_of(std::string_view s) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The bytes Python's (seed * 31 + i * 7) % 256 makes for i < n.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 31 + i * 7) % 256);
  return s;
}

void sha256_known_digests() {
  CHECK_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  CHECK_EQ(to_hex(sha256("abc")),
           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million "a", fed in uneven pieces.
  Sha256 s;
  std::size_t fed = 0;
  for (std::size_t piece = 1; fed < 1000000; piece = piece * 3 % 1021 + 1) {
    const std::size_t n = std::min(piece, 1000000 - fed);
    s.update(std::string(n, 'a'));
    fed += n;
  }
  CHECK_EQ(to_hex(s.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

void hmac_known_digests() {
  // RFC 4231, cases 1, 2 and 6 (a key longer than a block).
  CHECK_EQ(to_hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
           "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  CHECK_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
           "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  CHECK_EQ(to_hex(hmac_sha256(std::string(131, '\xaa'),
                              "Test Using Larger Than Block-Size Key - Hash Key First")),
           "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Python: hmac.new(pattern(k, k + 1), pattern(m, m + 2), "sha256").
  struct Case {
    std::size_t key, message;
    const char* digest;
  } cases[] = {
      {0, 0, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {3, 55, "d416bf1b4233017558d54531b2d014c327353e75952fc08231426234d27e318d"},
      {20, 56, "d09cccd95b60d44d4085c93c1426a96e8c52cf5b1275766f37fb5e1cdec1d051"},
      {32, 63, "cf88f1d01a3057d65c0cbb3bdbb0ebcc88ec67aefb301c47d6bd70757dc00702"},
      {64, 64, "97de0be121d192afaa5c56cfc52ad9be8d416589151953ceead25a8da949302c"},
      {65, 119, "01536b7f5fd2e53ccd036bafab8d12c8c79abb1147486a5acd182081e7c669b9"},
      {131, 120, "3048199dadc2f17eac84d75c834f4489d580b1ae14f2a615466be75ef6d42728"},
      {4091, 1000, "90341b5d2c53f135fd421363b6b0810a2acddd9c1714ed2d6364154e69d57ea5"},
  };
  for (const auto& c : cases) {
    const std::string key = pattern(c.key, static_cast<unsigned>(c.key + 1));
    const std::string message = pattern(c.message, static_cast<unsigned>(c.message + 2));
    const std::string got = to_hex(hmac_sha256(key, message));
    if (got != c.digest)
      check::fail(__FILE__, __LINE__,
                  "key " + std::to_string(c.key) + ", message " + std::to_string(c.message) +
                      ": " + got);
    ++check::checks;
  }
  CHECK_EQ(hex_of("\x01\xab"), "01ab");
}

// A client's side, written out as the help describes it.
void the_handshake() {
  const std::string token = "the-token";
  std::string error;
  const std::string nonce = new_nonce(&error);
  CHECK(is_nonce(nonce));
  CHECK(new_nonce(&error) != nonce);
  CHECK(!is_nonce(nonce.substr(1)));
  CHECK(!is_nonce(std::string(64, 'A')));

  Handshake h;
  std::string answer;
  CHECK(h.take(token, "7000", "auth hmac-sha256 " + nonce + " 7000", &answer) == Handshake::Step::kChallenge);
  // "hmac-sha256 NE PE"
  CHECK_EQ(answer.size(), 12 + 64 + 1 + 64);
  CHECK_EQ(answer.substr(0, 12), "hmac-sha256 ");
  const std::string engine_nonce = answer.substr(12, 64);
  CHECK(is_nonce(engine_nonce));
  CHECK_EQ(answer.substr(77), to_hex(hmac_sha256(token, "kolvek-engine " + nonce + " " +
                                                            engine_nonce + " 7000")));
  CHECK(answer.find(token) == std::string::npos);
  const std::string mine = client_proof(token, engine_nonce, nonce, "7000");
  CHECK_EQ(mine,
           to_hex(hmac_sha256(token, "kolvek-client " + engine_nonce + " " + nonce + " 7000")));
  CHECK(h.take(token, "7000", "auth proof " + mine, &answer) == Handshake::Step::kDone);
  CHECK_EQ(answer, "ok");
  // One proof per challenge: the same proof again is no proof.
  CHECK(h.take(token, "7000", "auth proof " + mine, &answer) == Handshake::Step::kRefused);

  // The engine's own proof sent back is refused (its text differs), and so
  // is a proof made with another token, a second challenge instead of a
  // proof, and the token itself.
  auto refused = [&](const std::string& second, const char* says) {
    Handshake fresh;
    std::string a;
    CHECK(fresh.take(token, "7000", "auth hmac-sha256 " + nonce + " 7000", &a) ==
          Handshake::Step::kChallenge);
    const std::string ne = a.substr(12, 64);
    const std::string cmd =
        second == "own"     ? "auth proof " + a.substr(77)
        : second == "other" ? "auth proof " + client_proof("other", ne, nonce, "7000")
        : second == "port"  ? "auth proof " + client_proof(token, ne, nonce, "7001")
                            : second;
    CHECK(fresh.take(token, "7000", cmd, &a) == Handshake::Step::kRefused);
    CHECK(a.find(says) != std::string::npos);
    CHECK(a.find(token) == std::string::npos);
  };
  refused("own", "wrong token");
  refused("other", "wrong token");
  refused("port", "wrong token");  // made for another port
  refused("auth hmac-sha256 " + nonce + " 7000", "expected after the challenge");
  refused("auth proof", "expected after the challenge");
  const std::initializer_list<std::string> firsts = {
      "auth the-token", "auth", "auth proof " + mine, "auth hmac-sha256 " + nonce.substr(2),
      "auth hmac-sha1 " + nonce + " 7000",
      // No port, or one not written as the engine writes its own.
      "auth hmac-sha256 " + nonce, "auth hmac-sha256 " + nonce + " ", "auth hmac-sha256 " +
      nonce + " 07000", "auth hmac-sha256 " + nonce + " 70000", "auth hmac-sha256 " + nonce +
      " 7000 ", "auth hmac-sha256 " + nonce + "x7000"};
  for (const std::string& first : firsts) {
    Handshake fresh;
    CHECK(fresh.take(token, "7000", first, &answer) == Handshake::Step::kRefused);
    CHECK(answer.find("never the token itself") != std::string::npos);
    CHECK(answer.find(token) == std::string::npos);
  }
  // A hello for another port is a relayed one: refused before any proof.
  Handshake relayed;
  CHECK(relayed.take(token, "7000", "auth hmac-sha256 " + nonce + " 7001", &answer) ==
        Handshake::Step::kRefused);
  CHECK(answer.find("dialled port 7001, but this engine listens on port 7000") !=
        std::string::npos);
  CHECK(!relayed.challenged());
}

}  // namespace

int main() {
  sha256_known_digests();
  hmac_known_digests();
  the_handshake();
  return check::finish("engine_auth");
}
