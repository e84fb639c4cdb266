// The token a TCP client presents before the engine serves it: any local
// user can reach a loopback port, and the engine writes and reads files
// for its clients.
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

// The control command a client authenticates with: "auth TOKEN".
bool is_auth_command(std::string_view command);
std::string_view auth_token_of(std::string_view command);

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
