// The token a TCP client proves it holds before the engine serves it: any
// local user can reach a loopback port, and the engine writes and reads
// files for its clients.  Neither side ever sends the token: each proves
// it holds it with an HMAC over a fresh nonce of the other (the engine
// first, so a client tells nothing to whatever else listens there).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kolvek_engine {

// Where clients and the engine find a token they share.
constexpr char kTokenVariable[] = "KOLVEK_ENGINE_TOKEN";

// A new token: 32 bytes from the system's random source, in hex.  Empty
// (and `error` set) when the source fails.
std::string new_token(std::string* error);

// Whether `given` is `expected`, in a time that does not depend on where
// they differ.
bool same_token(const std::string& expected, std::string_view given);

// The handshake, in control commands and their answers:
//   client: "auth hmac-sha256 NC PORT"  NC: 32 random bytes in hex; PORT:
//                                       the TCP port the client dialled
//   engine: "hmac-sha256 NE PE"         NE: its own nonce; PE: engine_proof()
//   client: "auth proof PC"             PC: client_proof(), sent only once
//                                       PE is checked
//   engine: "ok"
// Nonces and proofs are 64 lower-case hex digits.  Both proofs cover the
// port: the engine refuses a PORT other than its own, and a client finds
// PE wrong when something listening at another port passed its hello on
// with this engine's port put in, so no proof made through a relay (a
// program at a mistyped or stale address) passes.
constexpr char kAuthScheme[] = "hmac-sha256";
constexpr std::size_t kNonceHex = 64;
// The engine's answer to a proof made with another token; clients tell it
// from other refusals.
constexpr char kWrongToken[] = "authentication failed: wrong token";

// 32 bytes from the system's random source, in hex; empty (and `error`
// set) when the source fails.
std::string new_nonce(std::string* error);
bool is_nonce(std::string_view s);

// HMAC-SHA256 keyed with the token, in hex, over "kolvek-engine NC NE PORT"
// (the engine's proof) or "kolvek-client NE NC PORT" (the client's): the
// two differ, so neither side's proof serves as the other's.
std::string engine_proof(std::string_view token, std::string_view client_nonce,
                         std::string_view engine_nonce, std::string_view port);
std::string client_proof(std::string_view token, std::string_view engine_nonce,
                         std::string_view client_nonce, std::string_view port);

// The control commands of the handshake: "auth" and "auth ...".
bool is_auth_command(std::string_view command);

// One connection's side of the handshake in the engine.
class Handshake {
 public:
  enum class Step {
    kChallenge,  // `answer` holds the engine's nonce and proof
    kDone,       // the client's proof holds: `answer` is "ok"
    kRefused,    // `answer` says why (never the token)
  };
  // `port`: the one this engine listens on, in decimal.
  Step take(const std::string& token, std::string_view port, std::string_view command,
            std::string* answer);
  // A challenge went out and its proof is awaited.
  bool challenged() const { return !expected_.empty(); }

 private:
  std::string expected_;  // the client's proof awaited, once challenged
};

// Writes a generated token to a file only this user can read, in a new
// private directory; `path` is the file, `dir` the directory (both to be
// removed when the engine stops).  The file is named after this process
// ("token.PID"), so that a later engine knows it for stale once this one
// is gone without removing it.
bool write_token_file(const std::string& token, std::string* path, std::string* dir,
                      std::string* error);

// Removes the token files (and their directories) that engines of this
// user left behind in `bases` when they were killed: those named after a
// process that no longer runs.  The number removed.
int remove_stale_token_files(const std::vector<std::string>& bases);


}  // namespace kolvek_engine
