// The engine's scene: one object per envelope id, panels by placement, and
// the commands that act on the scene as a whole.  No drawing: this process
// stands in for the desktop engine so that scripts run over a real process
// boundary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kolvek/proto/kobj.pb.h"

namespace kolvek_engine {

using LogFn = std::function<void(const std::string&)>;

struct SceneObject {
  std::uint64_t seq = 0;  // creation order
  kolvek::Kobj env;       // the object's current envelope
  std::vector<std::string> missing_files;
  // The same names, for looking one up without going through the list.
  std::unordered_set<std::string> missing_index;
};

// What the server is to do after one envelope.
struct Outcome {
  bool reply = false;   // a reply frame goes out (only when one was asked for)
  bool error = false;   // the reply is an error text, not an envelope
  std::string payload;  // serialized reply envelope, or the error text
  bool hold = false;    // a debug stop: keep the reply until released
  bool shut = false;    // the window was shut by this envelope
};

// The largest scene file: protobuf parses no larger message, so Load reads
// no larger file and Save writes none.
constexpr std::uint64_t kMaxSceneFile = (1ull << 31) - 1;

// Ids from here up are the engine's own, given to the objects it loads.
constexpr std::uint64_t kOwnIdsFrom = 1ull << 63;

class Scene {
 public:
  // `max_file` (at most kMaxSceneFile) bounds the files Load reads and
  // Save writes alike.
  explicit Scene(LogFn log, std::uint64_t max_file = kMaxSceneFile)
      : log_(std::move(log)), max_file_(std::min(max_file, kMaxSceneFile)) {}

  // One envelope from a client.  `debug` is the frame's debug flag,
  // `want_reply` its want-reply flag.  The envelope is consumed.
  Outcome handle(kolvek::Kobj&& env, bool debug, bool want_reply);

  // Loads a scene or snapshot file (one serialized Snapshot message).
  // `panel` (when non-zero) receives the loaded objects that are in no
  // panel; `tags` (when not empty) limits the load to objects of those
  // names.  Loaded objects get fresh ids (the file's belong to the
  // process that recorded it) and names not yet taken; `table` lists them.
  bool load(const std::string& path, std::uint64_t panel, const std::vector<std::string>& tags,
            kolvek::Table* table, std::string* error);

  // Writes the scene as one Snapshot message of the objects' envelopes.  A
  // scene whose file would pass the limit Load reads is refused, before
  // anything is written.
  bool save(const std::string& path, std::string* error) const;

  void wipe();
  bool shut() const { return shut_; }
  std::size_t size() const { return objects_.size(); }
  const SceneObject* find(std::uint64_t id) const;

  // The answer to a form query (see the engine's --help).
  kolvek::Form answer(const kolvek::Form& query) const;

  // The scene as JSON: objects with id, type, name, panel, transforms,
  // files and a short payload summary.
  std::string dump_json(std::size_t held_stops) const;

  // Objects in creation order.
  std::vector<const SceneObject*> ordered() const;

 private:
  void apply(kolvek::Kobj&& env);
  // Removes the object and, recursively, everything placed in it.
  void remove(std::uint64_t id);
  // Puts the object into `panel` (0: into none).
  void place(SceneObject& obj, std::uint64_t panel);
  void check_files(const kolvek::Kobj& env, SceneObject* obj);
  // True (and `error` set) when a client's envelope makes an object of an
  // id of the engine's own, or places one into a panel of such an id,
  // that the scene does not hold.
  bool foreign_own_id(const kolvek::Kobj& env, std::string* error) const;
  void place_asset(const std::string& asset, std::uint64_t panel);

  LogFn log_;
  std::uint64_t max_file_;
  std::unordered_map<std::uint64_t, SceneObject> objects_;
  std::map<std::uint64_t, std::uint64_t> order_;  // seq -> id
  std::uint64_t next_seq_ = 1;
  // Ids the engine gives loaded objects, clear of the clients' counters.
  std::uint64_t next_own_id_ = kOwnIdsFrom;
  // Engine form assets loaded, by the panel they went into (0: none).
  std::map<std::uint64_t, std::vector<std::string>> assets_;
  // What each panel id holds (ids of the objects placed in it).
  std::unordered_map<std::uint64_t, std::unordered_set<std::uint64_t>> held_;
  bool shut_ = false;
};

// Command envelopes act on the scene and are not kept as objects.
bool is_command(const kolvek::Kobj& env);

// "forms/components/....klv": the engine's own form assets, known by
// relative path and needing no file.
bool is_form_asset(const std::string& path);

}  // namespace kolvek_engine
