// kolvek-engine: a headless stand-in for the 3-D engine.  Keeps the scene
// that scripts send, answers their queries and commands, and shows nothing.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "auth.h"
#include "dump.h"
#include "files.h"
#include "frame.h"
#include "memory.h"
#include "server.h"

using namespace kolvek_engine;

namespace {

// 31,536,000 seconds. In milliseconds that is 31,536,000,000, more than an int holds, so exchange
// has to cap each poll and go round again.
constexpr double kLongestTimeout = 365.0 * 24 * 3600;

// Printed as it stands by main for -h or --help. In a raw string the backslashes of \n or \xNN
// stay as typed, and the text ends at the first closing parenthesis followed by a double quote, so
// it cannot contain that pair. The defaults quoted here are plain text: one changed in the code,
// such as the 10.0 seconds in main, must be changed here too.
const char kHelp[] = R"(usage: kolvek-engine [serve] [options] [SCENE.klvx ...]
       kolvek-engine ping|dump|release|release-all [--connect ADDRESS]
                     [--timeout SECONDS] [--max-frame BYTES]

A headless kolvek engine.  It keeps the scene that scripts send over its
socket, answers form queries, debug stops and commands, and draws nothing.

Serving (the default):
  --socket PATH       listen on this Unix socket (mode 0600).  Default: a
                      socket in a new private directory (mode 0700) under
                      $XDG_RUNTIME_DIR, $TMPDIR or /tmp.
  --tcp PORT          listen on 127.0.0.1:PORT instead (0: any free port).
                      The engine never listens on another interface, and
                      serves a TCP client only once it has proved it
                      holds the engine's token (see Authentication below).
  --max-frame BYTES   refuse frames whose payload is larger (suffixes K, M,
                      G allowed; default 512M).
  --max-buffered BYTES
                      what all connections together may hold of frames coming
                      in and replies going out (default 1G, or a quarter of
                      the memory the engine may use where that is less: the
                      machine's, the memory limit of the process's cgroup or
                      of one above it (a container's or a service's: v2
                      memory.max, v1 memory.limit_in_bytes, under
                      /sys/fs/cgroup), or the process's address space or data
                      limit).  It counts large frames still coming in (what
                      has arrived of each, not what its header announces, and
                      the huge pages it has touched beyond that: large frames
                      are read into memory the system may back with huge
                      pages), each connection's read buffer (256K, held only
                      while it holds bytes) and the replies each client has
                      not yet taken.  A frame, or a read buffer, that would
                      pass it is refused and its connection dropped; a reply
                      that would is answered with an error text in its place;
                      the others are served on.
  --max-scene BYTES   what the scene may hold, counted as parsed: each
                      object's envelope as the parser made it, its missing
                      files, a model's index of its previews and the
                      engine's own indexes, all counted before an
                      envelope is taken (default: half of
                      the memory the engine may use, as above).  An
                      envelope that would pass it is refused and the scene
                      kept as it was: a send waiting for its reply is
                      answered with an error text, any other drops its
                      connection with the reason.  A load that would pass
                      it while it runs (it holds the scene, the objects it
                      made, its tables of their names and ids, and one more
                      object of its file) is refused with an error text and
                      the scene kept as it was; so is a save whose file a
                      load could not take back.  A load's reply, the table
                      of what it loaded, is a reply (--max-buffered).
  --max-expansion N   a payload may take at most N times its size once
                      parsed (default 16; 0: any).  Known before parsing,
                      from the payload's bytes: one that would take more
                      (and more than 1M) is refused as above, unparsed.
  --max-files N       files one envelope may name (default 65536); one
                      naming more is refused as above, and so is a load
                      with an object that does.
  --frame-timeout SECONDS
                      how long a frame begun may wait for its next byte
                      (default 10): past it the frame is dropped with its
                      connection, which is told why, and what it held of
                      --max-buffered is given back.  The time does not run
                      while the engine itself holds the connection back (a
                      held debug stop, replies its client has not read).
  --auth-timeout SECONDS
                      TCP: how long a new connection has to authenticate
                      (default 5); past it the connection is dropped.
  --max-unauthenticated N
                      TCP: connections not yet authenticated held at once
                      (default 64, and never more than a quarter of the
                      process's descriptor limit, so that the rest stay
                      for clients with the token).  When one more comes,
                      the oldest of them is dropped, whatever its step
                      of the handshake, and so is one when no
                      descriptor is left for a newcomer.  Connections
                      never take the 3 descriptors the engine keeps for
                      its own files (the scenes it saves and loads).
  --release-stops     let every debug stop go on at once (unattended runs).
                      Also on when KOLVEK_ENGINE_RELEASE_STOPS=1.
  --exit-with-parent  stop when the process that started the engine ends
                      (the parent it had at start: one that ends while
                      scene files are replayed stops it once the file
                      being replayed is done).
  --verbose           log every envelope to standard error (and every line
                      of a kind: see below).
  SCENE.klvx ...      scene or snapshot files replayed into the scene before
                      serving; a file that does not load stops the engine
                      with an error.
Once listening, the engine prints one line, "listening on ADDRESS", to
standard output, where ADDRESS is unix:/path or tcp:127.0.0.1:PORT.  It
logs to standard error, one line an entry: control characters, line
separators and bytes that are not UTF-8 in the names, paths and texts it
shows are written as escapes (\n, \r, \t, \xNN, \uNNNN); an entry
longer than 8 KiB is cut there, and ... (N bytes) at its end says how
long it was.  It never waits for standard error: when it leads to a pipe
nobody reads (or to a file past its size limit, or on a full disk), lines
that do not fit are dropped, and "N log lines dropped" says how many once
there is room again.  Lines alike but for their numbers are one kind: at
most 10 of a kind go out in 10 seconds, and then "N more lines like this
one not shown in T s; the last: LINE" counts the rest.  Whatever the
kinds, at most 200 lines and 64K of text go out in 10 seconds, those
counts among them; "N more lines (B bytes) not shown in T s: ..." says
how many more there were once the 10 seconds are over.  A missing file's
line shows at most 64 bytes of the object's type and of its name and
1024 of the path, each cut as an entry is.  A write past the
process's file size limit fails (the engine ignores SIGXFSZ): a save says
so, and the engine serves on.

Out of memory (an address-space or data-size limit lower than the
budgets above allow for): the frame whose memory could not be had ends its
connection, which is told "frame of N bytes refused: out of memory" where
there is room to say it, and nothing the client sent after it is taken or
answered; other connections are served on.  The engine keeps 8M aside for
then: from that failure until there is room for it and as much again
(objects removed, the scene wiped), envelopes that would add to the scene
(objects made or changed, loads) are refused as over a limit ("... refused:
the engine ran out of memory; ..."), while control commands, removals,
wipes, form queries, saves and syncs are served.
SIGTERM or SIGINT stop it and remove its socket (only while the socket
file is still the one it made) and a generated token's file.

Authentication (TCP only; any local user can reach a loopback port):
  The engine's token is the value of KOLVEK_ENGINE_TOKEN when it starts,
  else a new random one, written to a file only its user can read, which
  the engine names in its log (never the token itself) and removes when
  it stops; a later engine removes those of engines killed before they
  could.  A token is at most 4091 bytes long; the engine refuses a longer
  one at start.  The token itself never goes over the connection, either
  way: the client and the engine each prove they hold it with an
  HMAC-SHA256 keyed with the token over a fresh random nonce of the
  other, and the engine proves it first, so a client tells nothing to
  another program listening at the address.  Both proofs also cover the
  port the client dialled, which the engine checks against its own: a
  program listening where a client is pointed by mistake (a mistyped or
  stale address, a port taken before the engine started) cannot pass the
  handshake on to the engine and be served in the client's place.  A
  tunnel to an engine elsewhere must therefore keep its port number.  As
  control commands (flags control and want-reply) and their answers, all
  nonces and proofs 64 lower-case hex digits, PORT in decimal:
    client: auth hmac-sha256 NC PORT
                                  NC: 32 random bytes, the client's nonce;
                                  PORT: the port the client dialled
    engine: hmac-sha256 NE PE     NE: the engine's nonce; PE: the HMAC
                                  over "kolvek-engine NC NE PORT"
    client: auth proof PC         PC: the HMAC over "kolvek-client NE NC
                                  PORT", sent only once PE is found right
    engine: ok                    the connection is served
  A client that finds PE wrong closes the connection.  A wrong PC, or any
  other first frame, is answered with an error frame and the connection
  is dropped.  Proofs are compared in a time that does not depend on
  where they differ.  Give a long random token (as the engine's own are):
  whoever answers a proof may test guesses of a short one offline.  On a
  Unix socket (private by its directory's mode) every "auth ..." is
  answered "ok", so a client may always authenticate.  Connections that
  have not authenticated yet are held up to --max-unauthenticated; past
  it the oldest of them goes, whatever its step, so connections that
  begin the handshake and never end it keep no client with the token
  out.  Such a connection is told why ("more than N connections waiting
  to authenticate; the oldest goes", or "no descriptor left ... for a new
  connection"); a client that hears it, or loses its connection during
  the handshake, may begin the handshake again on a new connection, with
  new nonces.  The commands below run the handshake with the token in
  KOLVEK_ENGINE_TOKEN first when ADDRESS is tcp:..., begin it again so
  within --timeout, and take no answer longer than 4096 bytes until the
  engine has proved itself.

Control commands (sent to a running engine; ADDRESS defaults to the
environment variable KOLVEK_ENGINE; --timeout is how long to wait for the
connection to be taken and for each answer, default 10 seconds, at most a
year; an answer whose payload is longer than --max-frame, default 512M, is
refused with an error instead of being read.  The answer is printed
with control characters, other than line ends, written as \uNNNN and
bytes that are not UTF-8 as \xNN, so a dump stays valid JSON and no byte
of an answer can drive a terminal):
  ping          answers "pong".
  dump          the scene as JSON (refused, before it is made, when its
                size passes --max-frame or what --max-buffered has left;
                it is made at that size, in the frame that carries it;
                the engine makes one dump a turn, at its end, once every
                other client was served):
                every object with id, type, name, panel
                (the id of the panel holding it) and panel_name (that
                panel's name; past 64 bytes, its first 64 bytes up to a
                character boundary and an ellipsis, U+2026), transforms,
                files, missing_files, the engine form assets loaded into
                it, and a short payload summary.
  release       lets every held debug stop go on.
  release-all   the same, and every later stop goes on at once.
  limits        answers "max-frame N", the frame limit (clients ask it
                to refuse a longer envelope themselves, keeping their
                connection; no command of this program).
  auth ...      the handshake's steps (see above; clients send them
                themselves: they are no command of this program).

Frames, both ways: 4-byte little-endian payload length, 1 flags byte, then
the payload.  Flags: 0x01 debug, 0x02 want-reply, 0x04 control (UTF-8
command; the reply is UTF-8 text), 0x08 error (reply only: UTF-8 error
text).  Other payloads are one serialized kolvek.Kobj envelope.  A frame
over the size limit, with unknown flags, or whose payload does not parse
is refused: the engine logs it, answers with an error frame, drops that
connection and goes on serving the others.  A reply longer than
--max-frame is not sent: an error frame saying so goes in its place.  A
frame with want-reply gets exactly one reply: the answer, an error text,
or an empty envelope with the same id as an acknowledgement.  An envelope
with id 0 and want-reply is a sync: it is acknowledged once everything
before it on the connection is done.  Connections are served in turn,
each at most a few hundred frames or a megabyte a turn, so a client that
streams envelopes delays the others little; new connections are taken
every turn.

Scene:
  - One object per envelope id, made by its first envelope and changed in
    place by later ones: a non-empty type or name replaces the old one,
    each transform key replaces that key, a non-empty file list replaces
    the list, panel_id (when present) places the object into the panel
    whose id it names, and each field present in the payload replaces the
    stored field (fields absent from the envelope keep their values).
    A model's xai_dict previews are merged by (node_name, type) instead: a
    later entry replaces the one of the same node and type, the others
    stay; a model sent anew (onnx_filepath or onnx_bytes) drops them.
  - Ids from 2^63 up are the engine's own: it gives them to the objects
    it loads.  An envelope that would make an object of such an id, or
    place one into a panel of such an id, that the scene does not hold is
    refused with an error (logged, and answered when a reply was asked).
  - Opcode REMOVE deletes the object with that id and, recursively, every
    object placed in it (by panel_id, down the whole chain), with the form
    assets loaded into any of them.  Removing an id the scene does not
    hold changes nothing.
  - A send with the debug flag and opcode STOP is held: its reply goes out
    only when released ("release" above), or at once under
    --release-stops.  Other connections are served meanwhile.
  - Every file an envelope names (filepath, the model's onnx_filepath,
    numpy_filepath and numpy_filepaths, a panel's bg_image, a point
    cloud's textures) is checked for existence; missing ones are logged
    and listed in the dump, which lists only the object's current files.
    Files are never run and never read, except scene files named by a
    load or on the command line.
Commands (never kept as objects):
  - Form query (payload form): selects the objects whose envelope type
    equals the query's type, in the order the engine first saw them.  The
    answer's form holds: words, the selected objects' names; values, their
    positions, three numbers (x, y, z) per object, 0 where none was set;
    parent_name, the name of the panel holding the first selected object
    ("" when none); and, only when has_subform_data is set, one subform
    per selected object, whose type is that object's type, parent_name its
    name, and words and values the names and positions of the objects
    placed in it.  Nothing selected gives an empty answer.  The answer is
    sized before it is made, and refused with an error text saying so when
    it would pass --max-frame or what --max-buffered has left; it is made
    once, in the frame that carries it.
  - WipeScene with clear set: empties the scene.
  - ShutWindow with close set: the window is shut; every held stop goes
    on, and every later envelope is refused (control commands still work).
  - Save (type "Save"): writes the scene to the file in its filepath, as
    one kolvek.Snapshot message holding every object's current envelope,
    preceded by the number of objects (field 15, a varint, which the
    message does not declare and every parser skips).  After the objects
    come the engine form assets loaded: one envelope each of type "Load",
    its filepath the asset, its panel_id the id of the panel holding it
    (none where it went into no panel) and an empty load member, in each
    panel's order; the number at the head counts them too.  A new file is
    readable by its user only (mode 0600); a file replaced keeps its
    permissions.  The file is written under a short temporary
    name in the same directory, ".kolvek-HASH.PID.RANDOM.tmp" (HASH: the
    64-bit FNV-1a of the target's file name, RANDOM: 64 random bits, each
    in 16 hex digits), synced, and renamed over the target; the directory
    is synced after, so the directory must be writable.  Such files of
    the same target left by processes that are gone (a save killed
    half-way) are removed.  A scene whose file would be larger than a
    load reads (2147483647 bytes, the most a protobuf message may take)
    is refused before anything is written.  A target that exists and is
    not a regular file (a device, a pipe, a socket, a directory) is refused; a
    symbolic link there is replaced by the file, never followed.  So is a
    scene a load of its file into an empty scene could not take under the
    same --max-scene (one nearly full of large objects).
  - Load (type "Load"): loads the scene or snapshot file in its filepath (one
    kolvek.Snapshot message, as Save or the snapshot recorder write it, both
    preceded by the number of objects).  A load is one step: a file that is
    empty, not a regular file, larger than 2147483647 bytes, whose size
    changed while it was read, that does not parse or holds fewer or more
    objects than the number at its head (a copy cut short), or whose
    objects pass --max-scene or the memory the process can have, or
    whose reply (its table) would pass --max-frame or what --max-buffered
    has left, is refused, its error naming the file, and the scene stays
    as it was;
    files without the number (older saves and snapshots) load as they
    are.  Envelopes are applied in order; a Load envelope naming a form
    asset loads it into its panel once the objects are made (into the
    target panel below when the file does not hold its panel); other
    commands in the file are skipped.  With load tags, only objects made
    with those names are loaded, with what follows for each of them in the
    file (its changes, its removal), and the form assets of the panels
    loaded.  With a panel_id, loaded objects that are in no panel go into that
    panel.  Loaded objects get ids of the engine's own and keep their names
    where free; a name taken gets the first free NAME_N, N from 1.  The
    reply's table lists the loaded objects' names, ids and envelope types,
    each object once (an id removed and added again within the file is listed
    where it was added).  A relative path "forms/components/....klv" names one
    of the engine's own form assets: it needs no file and is recorded on the
    panel.
  - Clients send saves and loads with want-reply: a save is acknowledged
    (an empty envelope with its id) once the file is written; a save or
    load that cannot be done (no file named, a file that cannot be
    written, read or parsed) is answered with an error text.  A save or
    load with opcode REMOVE (its delete()) does nothing.
)";

// Reads decimal digits and then at most one suffix letter, which becomes a shift: "4K" is 4 << 10
// = 4096. A value comes back even when `ok` is false, so callers test `ok` before using it. Ports
// and counts are read here too, so "64K" also works for --max-files and gives 65536.
std::uint64_t parse_size(const std::string& s, bool* ok) {
  char* end = nullptr;
  // strtoull reports a number past 64 bits only through errno and leaves errno alone on success,
  // so an old error would otherwise count against a good number.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  *ok = errno == 0 && end != s.c_str() && !s.empty() && s[0] != '-';
  // Whatever follows the digits has to be one known letter or nothing: "10KB" leaves "KB" and is
  // refused, as is "1.5G", which leaves ".5G".
  std::string suf = end ? end : "";
  int shift = 0;
  if (suf == "K" || suf == "k")
    shift = 10;
  else if (suf == "M" || suf == "m")
    shift = 20;
  else if (suf == "G" || suf == "g")
    shift = 30;
  else if (!suf.empty())
    *ok = false;
  // A size whose suffix would carry it past 64 bits is no size at all.
  if (v > (~0ull >> shift)) *ok = false;
  // With G the check above lets through at most 17179869183 (2^34 - 1), the largest count that can
  // move up 30 bits without losing one.
  return v << shift;
}

// While this is null log_line writes to standard error itself. It points at a static object in
// main, which outlives main's locals, so lines logged while the server is being destroyed still
// have somewhere to go.
ErrorLog* g_log = nullptr;  // set while serving

// Past this a message is cut, saying how long it was: escaped, it still
// fits what the log holds at once (a longer line could never be written),
// and a huge name or path costs no more to log than this.
constexpr std::size_t kLogMessageMax = 8 << 10;
// 8192 * 6 + 64 = 49216 bytes: every byte kept turned into a six-character escape, and room for
// the "... (N bytes)" note, which is at most 32 bytes long.
static_assert(kLogMessageMax * 6 + 64 < ErrorLog::kWaitingMax, "an escaped byte takes at most 6");

// The one way to the log for main, the server and the protobuf handler. It cuts and escapes the
// message, then hands it to the ErrorLog, or prints it with a time stamp while there is none.
void log_line(const std::string& msg) {
  // Every line goes through here, so no name, path or text it shows can
  // break it into lines of its own.
  std::string text;
  // Cutting and escaping allocate. Without the catch, a failure here would throw into a caller
  // that was only reporting something, perhaps an earlier shortage of memory.
  try {
    // The cut is made on the raw message, so the limit counts bytes before escaping: of 10000
    // bytes the first 8192 are escaped, and "... (10000 bytes)" follows.
    text = msg.size() <= kLogMessageMax
               ? log_escape(msg)
               : log_escape(msg.substr(0, kLogMessageMax)) + "... (" +
                     std::to_string(msg.size()) + " bytes)";
  } catch (const std::bad_alloc&) {
    // Out of memory: what went wrong is handled where it happened; the
    // line says only that one is missing.
    if (g_log != nullptr) g_log->line("a log line is missing: no memory to make it");
    return;
  }
  if (g_log != nullptr) {
    g_log->line(text);
    return;
  }
  // Reached only before main has set g_log. The stamp takes eight characters and its terminator,
  // well within the buffer.
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&t));
  std::fprintf(stderr, "kolvek-engine %s: %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

// A number of seconds above 0, at most a year (the clock's range).
bool parse_seconds(const std::string& v, double* out) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  // Written as !(d > 0) so that a NaN is refused too, which d <= 0 would let pass. Text after the
  // number, as in "5s", fails on *end. On failure `out` keeps the value it had; "inf" passes and
  // is cut to a year.
  if (v.empty() || *end != '\0' || !(d > 0)) return false;
  *out = std::min(d, kLongestTimeout);
  return true;
}

// Rounds to the nearest millisecond but not below 1, so that a very short time does not turn into
// none: 2.5 gives 2500, and 0.0001 gives 1 instead of 0.
Millis millis(double s) { return Millis(std::max<long long>(1, std::llround(s * 1000))); }

// Only stores the number, because very little may be called inside a signal handler. The stopping
// itself is left to ordinary code that looks at g_stop_signal.
void on_signal(int sig) { g_stop_signal = sig; }

// Returns the exit status, so main can report a bad argument and leave in one statement.
int usage_error(const std::string& msg) {
  std::fprintf(stderr, "kolvek-engine: %s\n(see kolvek-engine --help)\n", msg.c_str());
  return 2;
}


// A generated token's file, removed with its directory when the engine stops.
struct TokenFile {
  // Filled in by write_token_file through pointers. Empty means there is nothing to remove, which
  // is how both stay on a Unix socket or with a token given in the environment.
  std::string path, dir;
  TokenFile() = default;
  // A copy would remove the file when it went out of scope, while the engine still relies on it.
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;
  // The file goes first, since rmdir removes only an empty directory. Each path is tested by
  // itself, so a directory without a file is cleaned up as well. This runs on every return from
  // main after the object is made, also when a replay or the listening fails.
  ~TokenFile() {
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

// Used for the engine's start and for the control commands alike. It names the variable and the
// two sizes, and leaves the token's text out of the message.
std::string too_long_token(std::size_t size) {
  return std::string(kTokenVariable) + " holds " + std::to_string(size) +
         " bytes: a token is at most " + std::to_string(Server::kTokenMax) + " bytes long";
}

// One control exchange on a connected socket: 0 with the answer in `text`,
// 1 when the engine answered with an error text, 2 when it did not answer
// (or its answer was longer than `max_reply`, which `limit` names); `lost`
// (may be null) is set when that was because the connection was lost.
int exchange(int fd, const std::string& address, const std::string& command, double timeout,
             std::uint64_t max_reply, std::string* text, const char* limit_name = "--max-frame",
             bool* lost = nullptr) {
  // The want-reply flag is what obliges the engine to answer; without it the loop below could wait
  // for a frame that does not come.
  const std::string frame = encode_frame(kControl | kWantReply, command);
  // Control commands run before main gets to ignoring SIGPIPE, so without MSG_NOSIGNAL a peer that
  // has gone would kill the process instead of giving an error to print. A frame only partly sent
  // counts as a failure too: there is no second attempt for the rest.
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    *text = "cannot send to " + address + ": " + std::strerror(errno);
    if (lost != nullptr) *lost = true;
    return 2;
  }
  std::string in;
  // One limit for the whole answer, not for each read, so a peer sending a byte now and then
  // cannot stretch it. Fractions of a millisecond are dropped: 0.0005 s becomes 0 and ends the
  // loop before anything is read.
  const long long deadline_ms = static_cast<long long>(timeout * 1000);
  timespec t0;
  ::clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    // The header is decoded again on each pass from the front of `in`, so no state besides the
    // bytes received has to be kept between reads.
    if (in.size() >= kHeaderSize) {
      const Header h = decode_header(in.data());
      // Compared before the reserve below, so a header that announces 4 GiB costs no memory.
      // `lost` is left alone here, which keeps authenticate from asking for another try after an
      // answer that is too long.
      if (h.length > max_reply) {
        *text = "the answer of the engine at " + address + " holds " + std::to_string(h.length) +
                " bytes: refused, over the limit of " + std::to_string(max_reply) +
                " bytes (" + limit_name + ")";
        return 2;
      }
      // True straight after the header when the payload is empty: five bytes in hand, a length of
      // 0, and the answer is an empty text.
      if (in.size() >= kHeaderSize + h.length) {
        // Nothing past the frame was read: the answer is the rest, kept
        // without a copy.
        in.erase(0, kHeaderSize);
        *text = std::move(in);
        return (h.flags & kError) ? 1 : 0;
      }
      // Makes room for the whole frame once its length is known, so a large dump is not moved
      // again and again as it grows. On later passes the room is there already and this does
      // nothing.
      in.reserve(kHeaderSize + h.length);
    }
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still comes out right: from 1.9 s to 3.1 s it is 2 *
    // 1000 - 800 = 1200 ms.
    const long long spent =
        (now.tv_sec - t0.tv_sec) * 1000LL + (now.tv_nsec - t0.tv_nsec) / 1000000;
    if (spent >= deadline_ms) break;
    pollfd p{fd, POLLIN, 0};
    // poll takes an int, which ends at 2147483647 ms, a little under 25 days. A longer wait is
    // done in several rounds, with the time spent measured anew in each.
    const long long wait = std::min<long long>(deadline_ms - spent, INT_MAX);
    // Neither a time-out nor a signal decides anything here: the next pass looks at the clock and
    // leaves once the deadline is reached. A connection closed or broken makes poll return above
    // 0, and recv then tells.
    if (::poll(&p, 1, static_cast<int>(wait)) <= 0) continue;
    char buf[65536];
    // Never past the frame's end: what follows is no part of this answer.
    std::size_t want = sizeof buf;
    // First exactly the header is asked for, then what the frame still lacks: with a length of 100
    // and 40 bytes in hand, 5 + 100 - 40 = 65. It cannot be 0, as a complete frame has returned
    // above, so a recv of 0 does mean that the peer closed.
    if (in.size() >= kHeaderSize)
      want = std::min<std::size_t>(want, kHeaderSize + decode_header(in.data()).length - in.size());
    else
      want = kHeaderSize - in.size();
    ssize_t n = ::recv(fd, buf, want, 0);
    // An orderly close and a receive error are treated alike, even with half an answer in hand,
    // and both count as a lost connection, after which a handshake may be begun again.
    if (n <= 0) {
      *text = "the engine at " + address + " closed the connection";
      if (lost != nullptr) *lost = true;
      return 2;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  char shown[32];
  // %g shows 10 as "10" and half a second as "0.5", where std::to_string would add zeros.
  std::snprintf(shown, sizeof shown, "%g", timeout);
  *text = "no answer from " + address + " within " + shown + " s";
  // A time-out leaves `lost` as it was, so a handshake that got no answer in time is not begun
  // again.
  return 2;
}

// The longest answer taken before the engine has proved it holds the
// token: whatever listens at the address may be no engine at all.
constexpr std::uint64_t kHandshakeReplyMax = rules::HANDSHAKE_FRAME_MAX;
// Stands in the error where --max-frame otherwise would, since raising that option does not change
// this limit.
constexpr char kHandshakeLimit[] = "the handshake's limit";

// What a peer said, cut for an error (escaped when printed).
std::string peer_text(const std::string& said) {
  // Of 500 bytes the first 300 are shown, followed by "... (500 bytes)".
  constexpr std::size_t kMost = 300;
  if (said.size() <= kMost) return said;
  return said.substr(0, kMost) + "... (" + std::to_string(said.size()) + " bytes)";
}

// What the engine says when it lets a connection go before its handshake
// ended, to make room for newer ones: a handshake begun again may pass.
bool broken_off_for_room(const std::string& said) {
  // Recognised by the wording alone, as an error frame carries nothing but text. Whoever rewords
  // these two messages in the engine must change them here too, or clients stop trying again and
  // report the refusal at once.
  return said.find("connections waiting to authenticate") != std::string::npos ||
         said.find("no descriptor left") != std::string::npos;
}

// Proves to the engine at `fd` that this client holds `token`, once the
// engine has proved it holds it too; the token itself is never sent.  Both
// proofs cover `port`, the one this client dialled.  `again` is set when
// the handshake was broken off for room or its connection lost: a new one
// may pass.
int authenticate(int fd, const std::string& address, const std::string& port,
                 const std::string& token, double timeout, std::string* text, bool* again) {
  *again = false;
  // Drawn anew for each call, so an answer recorded in an earlier handshake does not fit this one.
  // When no nonce can be made, `text` is handed over to take the reason, and nothing has been sent
  // yet.
  const std::string nonce = new_nonce(text);
  if (nonce.empty()) return 2;
  // `again` is passed as exchange's `lost`, so a connection that breaks sets it without further
  // code here. An answer that is too long or too late leaves it false.
  int rc = exchange(fd, address, "auth " + std::string(kAuthScheme) + " " + nonce + " " + port,
                    timeout, kHandshakeReplyMax, text, kHandshakeLimit, again);
  // Looks at the engine's own words, before the next step wraps them in a longer message and
  // peer_text perhaps cuts off the part that is searched for.
  if (rc == 1) *again = broken_off_for_room(*text);
  if (rc == 1)
    *text = "the engine at " + address + " broke off the handshake before it proved that it " +
            "holds the token: " + peer_text(*text);
  // Either an error text from the engine (1) or no usable answer (2); `text` holds the message to
  // print in both cases.
  if (rc != 0) return rc;
  // "hmac-sha256 NE PE"
  const std::string scheme = std::string(kAuthScheme) + " ";
  // A copy, because `text` is written over by the error below or by the second exchange, while the
  // nonce and the proof are still being taken from the answer.
  const std::string answer = *text;
  // The length is tested first and exactly, which keeps the index and the substr calls below
  // within the text. With "hmac-sha256 " and two fields of 64 digits parted by a space, that is 12
  // + 64 + 1 + 64 = 141 bytes.
  const bool shaped = answer.size() == scheme.size() + 2 * kNonceHex + 1 &&
                      answer.compare(0, scheme.size(), scheme) == 0 &&
                      answer[scheme.size() + kNonceHex] == ' ';
  const std::string engine_nonce = shaped ? answer.substr(scheme.size(), kNonceHex) : "";
  // Runs to the end of the answer, which the exact length makes just as long as a proof.
  const std::string proof = shaped ? answer.substr(scheme.size() + kNonceHex + 1) : "";
  // This has to pass before the next exchange, which is the first to send anything made from the
  // token. The tests run left to right, so a proof is computed only for a well-formed nonce, and a
  // peer that merely returns this client's own nonce is turned away before that.
  if (!shaped || !is_nonce(engine_nonce) || engine_nonce == nonce ||
      !same_token(engine_proof(token, nonce, engine_nonce, port), proof)) {
    *text = "the engine at " + address + " did not prove that it holds the token in " +
            kTokenVariable +
            ": its token is another, or what listens there is no kolvek engine, or passes the "
            "connection on to one at another port (nothing of the token was sent)";
    // `again` is still false after a first exchange that succeeded, so run_control reports this at
    // once: a peer without the right token would fail the same way on a new connection.
    return 1;
  }
  // The nonces stand in the opposite order to engine_proof: the engine's first, then the client's.
  // Both sides must build the same text, so swapping them makes every proof fail.
  rc = exchange(fd, address, "auth proof " + client_proof(token, engine_nonce, nonce, port),
                timeout, kHandshakeReplyMax, text, kHandshakeLimit, again);
  if (rc == 1) *again = broken_off_for_room(*text);
  // The engine's refusal of the proof is told apart by its exact text, compared before `text` is
  // assigned. All other errors are worded as a handshake broken off, whether or not it may be
  // tried again.
  if (rc == 1)
    *text = (*text == kWrongToken ? "the engine at " + address +
                                        " refused this client's proof of the token: "
                                  : "the engine at " + address +
                                        " broke off the handshake before it took this "
                                        "client's proof: ") +
            peer_text(*text);
  // On 0 the connection stays open and authenticated, and run_control sends the actual command
  // over the same descriptor.
  return rc;
}

// Sends one control command and prints the answer.  Over TCP the
// handshake on the token in KOLVEK_ENGINE_TOKEN goes first.
int run_control(const std::string& command, const std::string& address, double timeout,
                std::uint64_t max_reply) {
  std::string error;
  // rfind with position 0 looks only at the start, so this asks whether the address begins with
  // "tcp:". Any other address skips the handshake and needs no token.
  const bool tcp = address.rfind("tcp:", 0) == 0;
  // Connected first: with nobody there, that is what the user must hear.
  int fd = connect_address(address, &error, timeout);
  if (fd < 0) {
    std::fprintf(stderr, "kolvek-engine: %s\n", log_escape(error).c_str());
    return 2;
  }
  // May be null, which is no error on a Unix socket. The later uses all stand behind `tcp`, and
  // the check below has by then returned for a missing token, so strlen does not get a null
  // pointer.
  const char* token = std::getenv(kTokenVariable);
  if (tcp && (token == nullptr || *token == '\0')) {
    ::close(fd);
    std::fprintf(stderr,
                 "kolvek-engine: %s is not set: an engine on TCP serves only clients that "
                 "prove they hold its token\n",
                 kTokenVariable);
    return 2;
  }
  // Checked here so that the user hears about the length itself, and not about a proof refused by
  // the engine.
  if (tcp && std::strlen(token) > Server::kTokenMax) {
    ::close(fd);
    std::fprintf(stderr, "kolvek-engine: %s\n", too_long_token(std::strlen(token)).c_str());
    return 2;
  }
  std::string text;
  // The port as the handshake writes it (the address parsed as a whole
  // when connecting).
  const std::string port =
      tcp ? std::to_string(std::strtol(address.c_str() + address.rfind(':') + 1, nullptr, 10))
          : "";
  // Stays 0 on a Unix socket, so the command goes straight out below.
  int rc = 0;
  if (tcp) {
    // Begun again on a new connection while the engine breaks it off for
    // room (see authenticate), within the time-out.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // What is left of the time, but at least a millisecond even past the deadline: exchange would
    // take 0 as over before it began, and a last try would end without reading an answer that is
    // already there.
    const auto left = [&deadline] {
      return std::max(
          1e-3, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
    };
    // Serves only to spread the pauses, so a small, quick generator will do; the nonces do not
    // come from it.
    std::minstd_rand spread(std::random_device{}());
    // Each round needs a fresh connection, because the engine has dropped the one before, while
    // the deadline is shared by all of them. `rc` and `text` keep the outcome of the last round
    // for the report below.
    for (int tries = 1;; ++tries) {
      bool again = false;
      rc = authenticate(fd, address, port, token, left(), &text, &again);
      // A failure without `again`, such as a wrong token, would only repeat itself, so it ends the
      // loop just as success does.
      if (rc == 0 || !again) break;
      // A moment's wait, longer each time and spread, so that clients
      // broken off together do not come back together.
      const double pause = std::uniform_real_distribution<double>(
          0, std::min(0.01 * (1 << std::min(tries, 10)), 0.25))(spread);
      // The upper bound of the pause doubles: 0.02 s after the first try, then 0.04, 0.08 and
      // 0.16, and 0.25 from the fifth on. The cap of 10 on the shift keeps it from overflowing
      // after many tries. A pause that would use up the remaining time is not begun; the last
      // refusal is reported instead.
      if (pause >= left()) {
        if (tries > 1) text += " (tried " + std::to_string(tries) + " times)";
        break;
      }
      ::close(fd);
      ::poll(nullptr, 0, static_cast<int>(pause * 1000));
      // Takes the place of the descriptor closed just above. When it fails there is nothing left
      // to close, so returning directly leaks nothing.
      fd = connect_address(address, &error, left());
      if (fd < 0) {
        std::fprintf(stderr, "kolvek-engine: %s\n", log_escape(error).c_str());
        return 2;
      }
    }
  }
  // The answer gets the full time-out again, not the rest of the handshake's, and from here on the
  // caller's own size limit holds instead of the handshake's small one. After a failed handshake
  // the command is not sent.
  if (rc == 0) rc = exchange(fd, address, command, timeout, max_reply, &text);
  ::close(fd);
  // Passed on as the exit status, so a script can tell an engine that refused (1) from one that
  // could not be reached or did not answer (2).
  if (rc != 0) {
    std::fprintf(stderr, "kolvek-engine: %s\n", log_escape(text).c_str());
    return rc;
  }
  // Escaped a piece at a time, cut only before an ASCII byte (never inside
  // a UTF-8 sequence): a large dump is not held twice.
  constexpr std::size_t kPiece = 1 << 16;
  char last = '\n';
  for (std::size_t at = 0; at < text.size();) {
    // Pieces are 65536 bytes long, or a little more: if the byte after the cut is 0x80 or above,
    // the end moves forward to the next ASCII byte or the end of the text. A long run of other
    // characters therefore stays in one piece.
    std::size_t end = std::min(text.size(), at + kPiece);
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    const std::string shown = print_escape(text.substr(at, end - at));
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    // Taken from the escaped piece, which is what reached the terminal, and needed only after the
    // last round.
    if (!shown.empty()) last = shown.back();
    at = end;
  }
  // Ends the output with a line end without doubling one: "pong" gets it, a dump that already ends
  // in one does not, and an empty answer prints an empty line.
  if (text.empty() || last != '\n') std::fputc('\n', stdout);
  return 0;
}

}  // namespace

// Settles the mode first. A control command is handed to run_control and ends there, before any
// signal, log or token is set up. Serving goes through fixed steps: options, signals, log, token,
// server, replay of the scene files, and only then listening, so that the first client already
// finds the whole scene. Returns 0 after an ordinary stop, 1 when starting fails, 2 for bad
// arguments.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string mode = "serve";
  // The first argument is a command only if it has no leading dash, no dot and no slash: "ping" is
  // one, "scene.klvx" and "./scene" are files. A bare "scene" is taken for an unknown command,
  // unless "serve" stands before it.
  if (!args.empty() && args[0].rfind("-", 0) != 0 && args[0].find('.') == std::string::npos &&
      args[0].find('/') == std::string::npos) {
    mode = args[0];
    args.erase(args.begin());
  }
  // Searched for among all arguments before any is interpreted, so help is printed even beside
  // options that would be refused.
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }

  if (mode == "ping" || mode == "dump" || mode == "release" || mode == "release-all") {
    // Only the default: --connect replaces it, and with neither the command stops below with a
    // usage error.
    const char* env = std::getenv("KOLVEK_ENGINE");
    std::string address = env ? env : "";
    double timeout = 10.0;
    std::uint64_t max_reply = kDefaultMaxFrame;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // An option standing last, without its value, does not match here and ends as an unexpected
      // argument, so args[++i] cannot run past the end.
      if (args[i] == "--connect" && i + 1 < args.size()) {
        address = args[++i];
      } else if (args[i] == "--max-frame" && i + 1 < args.size()) {
        bool ok = false;
        max_reply = parse_size(args[++i], &ok);
        // 0xFFFFFFFF is the largest length the header's four bytes can announce. Serving stops at
        // half of that, so a client can take any answer an engine may be set to send.
        if (!ok || max_reply == 0 || max_reply > 0xFFFFFFFFull)
          return usage_error("bad --max-frame (1 byte to 4G-1): " + args[i]);
      } else if (args[i] == "--timeout" && i + 1 < args.size()) {
        // Beyond a year it waits a year: the wait must fit the clock's range.
        if (!parse_seconds(args[++i], &timeout))
          return usage_error("bad --timeout (a number of seconds above 0): " + args[i]);
      } else {
        return usage_error("unexpected argument: " + args[i]);
      }
    }
    if (address.empty())
      return usage_error("no engine address: give --connect or set KOLVEK_ENGINE");
    return run_control(mode, address, timeout, max_reply);
  }
  if (mode != "serve") return usage_error("unknown command: " + mode);

  ServerOptions opts;
  // Only the exact value "1" switches this on; "true" or "yes" do not. The command line can add it
  // but not take it back.
  if (const char* v = std::getenv("KOLVEK_ENGINE_RELEASE_STOPS"))
    opts.release_stops = std::string(v) == "1";
  std::vector<std::string> replay;
  // Remembers that the user chose the size, since only the default is lowered further down to suit
  // the memory at hand.
  bool buffered_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Bound to the option's own element: the branches move i on to the value, and `a` must still
    // name the option in their comparisons and messages.
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--socket" && has_value) {
      opts.socket_path = args[++i];
    } else if (a == "--tcp" && has_value) {
      bool ok = false;
      const std::uint64_t port = parse_size(args[++i], &ok);
      // 0 is let through: it asks the system for any free port, and the line printed once
      // listening tells which one it was.
      if (!ok || port > 65535) return usage_error("bad port: " + args[i]);
      opts.tcp = true;
      opts.tcp_port = static_cast<int>(port);
    } else if (a == "--max-frame" && has_value) {
      bool ok = false;
      opts.max_frame = parse_size(args[++i], &ok);
      // 2147483647 bytes, the most one protobuf message may take, and so the most that a larger
      // frame could usefully carry.
      if (!ok || opts.max_frame == 0 || opts.max_frame > 0x7FFFFFFFull)
        return usage_error("bad --max-frame (1 byte to 2G-1): " + args[i]);
    } else if (a == "--max-buffered" && has_value) {
      bool ok = false;
      opts.max_buffered = parse_size(args[++i], &ok);
      if (!ok || opts.max_buffered == 0) return usage_error("bad --max-buffered: " + args[i]);
      buffered_given = true;
    } else if (a == "--max-scene" && has_value) {
      bool ok = false;
      opts.max_scene = parse_size(args[++i], &ok);
      if (!ok || opts.max_scene == 0) return usage_error("bad --max-scene: " + args[i]);
    } else if ((a == "--max-expansion" || a == "--max-files") && has_value) {
      bool ok = false;
      const std::uint64_t n = parse_size(args[++i], &ok);
      // 0 means no limit for --max-expansion, but for --max-files it is refused.
      if (!ok || (a == "--max-files" && n == 0)) return usage_error("bad " + a + ": " + args[i]);
      if (a == "--max-files")
        opts.max_files = static_cast<std::size_t>(n);
      else
        opts.max_expansion = n;
    } else if ((a == "--frame-timeout" || a == "--auth-timeout") && has_value) {
      // Shared by both time-outs: the name in `a` picks the field to set, and the seconds are
      // stored as whole milliseconds.
      double v = 0;
      if (!parse_seconds(args[++i], &v))
        return usage_error("bad " + a + " (a number of seconds above 0): " + args[i]);
      (a == "--frame-timeout" ? opts.frame_timeout : opts.auth_timeout) = millis(v);
    } else if (a == "--max-unauthenticated" && has_value) {
      bool ok = false;
      const std::uint64_t n = parse_size(args[++i], &ok);
      if (!ok || n == 0 || n > (1u << 20))
        return usage_error("bad --max-unauthenticated (1 to 1048576): " + args[i]);
      opts.max_unauthenticated = static_cast<std::size_t>(n);
    } else if (a == "--release-stops") {
      opts.release_stops = true;
    } else if (a == "--exit-with-parent") {
      opts.exit_with_parent = true;
    } else if (a == "--verbose") {
      opts.verbose = true;
    } else if (a.rfind("-", 0) == 0) {
      // An option that needs a value but stands last ends here as well, because its own branch
      // asks for has_value.
      return usage_error("unknown option: " + a);
    } else {
      // Anything without a leading dash counts as a scene file; whether it exists shows only when
      // it is replayed, in the order given here.
      replay.push_back(a);
    }
  }
  // Taken before anything else: a parent that ends while scene files are
  // replayed must end the engine too.
  if (opts.exit_with_parent) opts.parent = ::getppid();
  // Tested after the loop, so the order of the two options does not matter.
  if (opts.tcp && !opts.socket_path.empty()) return usage_error("give --socket or --tcp, not both");
  // A quarter of the usable memory, but no more than the built-in default: with 2 GiB usable and a
  // default of 1 GiB this gives 512 MiB, with 8 GiB it stays at 1 GiB. The lower bound of 1 keeps
  // a tiny machine from ending up with 0, which the option itself refuses. A size given by the
  // user is not touched.
  if (!buffered_given)
    opts.max_buffered = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(opts.max_buffered, usable_memory() / 4));

  // Writing to a client that has gone then fails with EPIPE, which costs one connection, where the
  // signal's default action would end the engine and the scene with it.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file size limit a write fails (EFBIG) instead of killing the
  // engine and every client's scene with it.
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll() must wake up
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Left to its default, a closed terminal would end the process at once, without the destructors
  // that remove a generated token's file.
  sigaction(SIGHUP, &sa, nullptr);

  // The protobuf library's own complaints go through our log.
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int,
                                     const std::string& m) { log_line("protobuf: " + m); });

  // The log never makes the engine wait, whatever standard error leads to.
  static ErrorLog error_log(STDERR_FILENO);
  // With --verbose the limit on repeated lines is off, so that every envelope can be seen.
  error_log.limit_repeats(!opts.verbose);
  // From here on log_line hands its lines to the ErrorLog. The handler set above may be called
  // before this and then prints directly.
  g_log = &error_log;
  // Gives lines that could not be written earlier another chance. It has to be in the options
  // before the server is made from them.
  opts.on_turn = [] { g_log->flush(); };

  // A TCP engine serves only clients with its token: the one they share in
  // KOLVEK_ENGINE_TOKEN, else a new one in a file only this user reads.
  // Token files that killed engines left behind go first.
  remove_stale_token_files(private_dir_bases());
  // Declared outside the block below, or the file would be gone again before a client could read
  // it. Standing before the server also means it is destroyed after it, so the token's file stays
  // until the server has been taken down.
  TokenFile token_file;
  if (opts.tcp) {
    const char* given = std::getenv(kTokenVariable);
    std::string error;
    // A variable that is set but empty counts as not set, and the engine makes a token of its own;
    // run_control treats an empty one as missing too.
    if (given != nullptr && *given != '\0') {
      opts.token = given;
      if (opts.token.size() > Server::kTokenMax)
        return usage_error(too_long_token(opts.token.size()));
    } else {
      opts.token = new_token(&error);
      // The file is written only if there is a token to put in it; either step failing ends the
      // start with `error`. Whatever path or directory was filled in by then is removed by
      // token_file on the way out.
      if (opts.token.empty() ||
          !write_token_file(opts.token, &token_file.path, &token_file.dir, &error)) {
        log_line(error);
        return 1;
      }
      log_line("TCP clients authenticate with the token in " + token_file.path +
               " (or start the engine and its clients with the same " + kTokenVariable + ")");
    }
  }

  tune_allocator();
  Server server(opts, log_line);
  // Asked around each replayed file, because during the replay the server's own loop is not
  // running yet and nothing else would notice. The callers return 0: a parent that ended is an
  // ordinary reason to stop.
  const auto orphaned = [&server] {
    if (!server.parent_gone()) return false;
    log_line("parent process gone; stopping");
    return true;
  };
  for (const auto& path : replay) {
    if (orphaned()) return 0;
    std::string error;
    // Files add to one scene, so the difference is what this one brought: from 10 objects to 14,
    // the log says 4.
    const std::size_t before = server.scene().size();
    // One bad file ends the start, before any client could connect and work with a scene that
    // lacks part of what was asked for.
    if (!server.scene().load(path, 0, {}, 0, nullptr, &error)) {
      log_line(error);
      return 1;
    }
    log_line("replayed " + path + ": " + std::to_string(server.scene().size() - before) +
             " objects");
  }
  // The check in the loop comes before each file, so a parent that ended during the last one is
  // noticed only here, before a socket is made.
  if (orphaned()) return 0;
  std::string error;
  if (!server.listen(&error)) {
    log_line(error);
    return 1;
  }
  // Printed only once listening has succeeded, so a program that started the engine may connect as
  // soon as it reads this line. The flush matters: into a pipe standard output is buffered, and
  // run would keep the line back for as long as it serves.
  std::printf("listening on %s\n", server.address().c_str());
  std::fflush(stdout);
  // Serves until the engine is told to stop. After it the locals go in reverse order: the server
  // first, then the token's file.
  server.run();
  return 0;
}
