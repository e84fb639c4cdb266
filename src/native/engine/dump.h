// What the engine shows of its scene: the JSON dump's pieces, the payload
// summary, and escaping for log lines and JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kolvek/proto/kobj.pb.h"

namespace kolvek_engine {

// Where the dump's text goes: onto the end of a string, or only counted,
// so that its size is known before it is made.
class DumpOut {
 public:
  explicit DumpOut(std::string* into = nullptr) : into_(into) {}
  DumpOut& operator+=(std::string_view s) {
    if (into_ != nullptr) into_->append(s);
    size_ += s.size();
    return *this;
  }
  // `s` as a JSON string literal (as json_escape writes it).
  DumpOut& json(std::string_view s);
  std::uint64_t size() const { return size_; }

 private:
  std::string* into_;
  std::uint64_t size_ = 0;
};

// A one-line description of an envelope's payload, for the dump.
std::string summarize_payload(const kolvek::Kobj& env);

// A JSON string literal (quotes included) of `s`; bytes that are not UTF-8
// show as the replacement character, so the text is always valid JSON.
std::string json_escape(const std::string& s);

// Log text as one line, whatever names, paths and texts from outside it
// holds: control characters (C0, DEL, C1), the Unicode line and paragraph
// separators and bytes that are not UTF-8 are written as escapes (\n, \r,
// \t, \xNN, \uNNNN), so an envelope cannot start log lines of its own.
std::string log_escape(const std::string& s);

// Text to print on a terminal: as log_escape, but line ends stay and the
// other control characters are written as \uNNNN, so JSON text (a dump)
// stays valid JSON.
std::string print_escape(const std::string& s);

}  // namespace kolvek_engine
