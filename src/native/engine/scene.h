// The engine's scene: one object per envelope id, panels by placement, and
// the commands that act on the scene as a whole.  No drawing: this process
// stands in for the desktop engine so that scripts run over a real process
// boundary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <forward_list>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "keyed_hash.h"
#include "kolvek/proto/kobj.pb.h"
#include "load_index.h"
#include "missing_files.h"
#include "panel_assets.h"
#include "previews.h"
#include "wire_rules.h"

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace kolvek_engine {

using LogFn = std::function<void(const std::string&)>;

struct SceneObject {
  std::uint64_t seq = 0;  // creation order
  kolvek::Kobj env;       // the object's current envelope
  MissingFiles missing_files;
  // A model's previews by node and type.
  PreviewIndex previews;
  // Bytes it holds as last measured, and what envelopes added since (an
  // upper bound, measured again once it has grown enough).
  std::uint64_t cost = 0;
  std::uint64_t unsettled = 0;
  // The objects with unsettled bytes, linked through them: measuring them
  // all before a refusal walks those, not the whole scene.
  SceneObject* unsettled_prev = nullptr;
  SceneObject* unsettled_next = nullptr;
  // The wire form of the last small payload merged in, while the stored
  // payload still holds every field of it: most envelopes of a moved
  // object bring that same payload again, and need not merge it.
  std::string last_payload;
};

// What the server is to do after one envelope.
struct Outcome {
  bool reply = false;   // a reply frame goes out (only when one was asked for)
  bool error = false;   // the reply is an error text, not an envelope
  std::string payload;  // serialized reply envelope, or the error text
  bool hold = false;    // a debug stop: keep the reply until released
  bool shut = false;    // the window was shut by this envelope
  // Set when the envelope was refused and the scene kept as it was (a
  // limit it would pass); the reason, whether a reply was asked or not.
  std::string refusal;
};

// What the scene's own indexes take for each object, beyond its envelope
// (its entry, keeping its hash and links, its place in the order).
constexpr std::uint64_t kObjectOverhead = 208;

class DumpOut;
class FileReader;

// What a scene may hold: bytes as parsed (its objects, their indexes and
// the lists of missing files), and files one envelope may name.
struct SceneLimits {
  std::uint64_t memory = UINT64_MAX;
  std::size_t files = SIZE_MAX;
};

// The largest scene file: protobuf parses no larger message, so Load reads
// no larger file and Save writes none.
constexpr std::uint64_t kMaxSceneFile = rules::MAX_SCENE_FILE;

// Ids from here up are the engine's own, given to the objects it loads.
constexpr std::uint64_t kOwnIdsFrom = rules::OWN_IDS_FROM;

class Scene {
 public:
  // `max_file` (at most kMaxSceneFile) bounds the files Load reads and
  // Save writes alike.
  explicit Scene(LogFn log, std::uint64_t max_file = kMaxSceneFile)
      : log_(std::move(log)), max_file_(std::min(max_file, kMaxSceneFile)) {}
  // Its order and its list of objects counted high point at its entries:
  // a copy would point at another scene's.
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  Scene(Scene&&) = default;
  Scene& operator=(Scene&&) = default;

  // One envelope from a client.  `debug` is the frame's debug flag,
  // `want_reply` its want-reply flag.  The envelope is consumed.  `cost`
  // is what it takes parsed, at most (0: measured here).
  Outcome handle(kolvek::Kobj&& env, bool debug, bool want_reply, std::uint64_t cost = 0);

  void set_limits(const SceneLimits& limits) { limits_ = limits; }
  const SceneLimits& limits() const { return limits_; }
  // Bytes the scene holds, counted as parsed (at most a few kilobytes an
  // object above what it holds).
  std::uint64_t used() const { return used_; }
  // Bytes the JSON dump has at least: known without making it.
  std::uint64_t dump_size_at_least() const;

  // Loads a scene or snapshot file (one serialized Snapshot message).
  // `panel` (when non-zero) receives the loaded objects that are in no
  // panel; `tags` (when not empty) limits the load to objects of those
  // names.  Loaded objects get fresh ids (the file's belong to the
  // process that recorded it) and names not yet taken.  `answer` (null:
  // none is wanted) gets the wire form of the answer to the command of id
  // `answer_id`: an envelope of type "Load" whose table lists the objects
  // loaded.  It is made once what the load kept to make the objects is
  // gone, with room before it for a frame's header; a load whose answer
  // the answer check refuses is refused.
  bool load(const std::string& path, std::uint64_t panel, const std::vector<std::string>& tags,
            std::uint64_t answer_id, std::string* answer, std::string* error);

  // Why an answer of `bytes` cannot be sent now (empty: it can).  A
  // load's answer waits to be read as a dump's does, within what replies
  // may hold, not within the scene's budget.
  using AnswerCheck = std::function<std::string(std::uint64_t bytes)>;
  void set_answer_check(AnswerCheck check) { answer_check_ = std::move(check); }

  // Writes the scene as one Snapshot message of the objects' envelopes.  A
  // scene whose file would pass the limit Load reads is refused before
  // anything is written; one that a load of its file into an empty scene
  // could not take under the same limits, before the file takes its name
  // (the old one stays).
  bool save(const std::string& path, std::string* error) const;

  void wipe();
  bool shut() const { return shut_; }
  std::size_t size() const { return objects_.size(); }
  const SceneObject* find(std::uint64_t id) const;

  // The wire form of the reply to a form query of id `id` (see the
  // engine's --help), with room before it for a frame's header; refused
  // (`error` set) before it is made when the answer check refuses its
  // size.
  bool answer_form(std::uint64_t id, const kolvek::Form& query, std::string* answer,
                   std::string* error) const;

  // The scene as JSON: objects with id, type, name, panel, transforms,
  // files and a short payload summary.
  std::string dump_json(std::size_t held_stops) const;
  // Its size, found without making it.
  std::uint64_t dump_size(std::size_t held_stops) const;
  // Writes it to `out`.
  void dump_to(DumpOut& out, std::size_t held_stops) const;

  // Objects in creation order.
  std::vector<const SceneObject*> ordered() const;

 private:
  // What an envelope does to its object's list of missing files, found
  // before it is taken: the files it names that are missing, the listed
  // ones it found (views of its own paths), and what the list grows by.
  struct FilesSeen {
    std::vector<const std::string*> missing, found;
    std::uint64_t grows = 0;
  };
  // `seen` (null: looked at here) is what look_at_files found of it.
  void apply(kolvek::Kobj&& env, std::uint64_t cost = 0, FilesSeen* seen = nullptr);
  // False (and `error` set) when the scene may not take the envelope,
  // which adds `extra` to its object beside its own bytes.
  bool admit(const kolvek::Kobj& env, std::uint64_t cost, std::uint64_t extra, std::string* error);
  // False (and `error` set) when the envelope names more files than an
  // envelope may.
  bool files_within(const kolvek::Kobj& env, std::string* error) const;
  // Bytes of the stored object that the envelope's fields replace.
  std::uint64_t replaced(const kolvek::Kobj& env) const;
  // Adds `incoming` bytes to what the object is counted to hold; measures
  // it again once that has grown enough.
  void account(SceneObject& obj, std::uint64_t incoming);
  void settle(SceneObject& obj);
  // Measures every object counted high since last measured.
  void settle_all();
  // Takes the object off the list of those (before it goes).
  void unlink_unsettled(SceneObject& obj);
  // What a load holds while it runs, beyond the objects it made, and
  // what its file's objects take loaded.  An object's panel in the file
  // waits in its own envelope, unplaced, until the load has them all.
  struct LoadBook {
    NameSet names;  // every name taken: the scene's and those given
    IdMap ids;      // new ids by the file's
    // Names of objects removed within the file, taken still.
    std::forward_list<std::string> removed_names;
    // The first suffix worth trying for a name taken: names are only
    // added during a load, so the first free "name_N" never moves back,
    // and many objects of one name cost no more than in step with their
    // number.
    std::unordered_map<std::string, std::uint64_t, TextHash> next_suffix;
    std::uint64_t held = 0;     // of the above but the tables, and the parse's block
    std::uint64_t objects = 0;  // of the file, all told
    std::uint64_t need = 0;     // what they take loaded
    std::uint64_t largest = 0;  // the bytes of the largest, read
    bool refused = false;       // for the memory limit
    std::uint64_t holds() const { return held + names.bytes() + ids.bytes(); }
  };
  // A form asset a file loads, with the panel it goes into: the file's
  // id of it while the load reads, the scene's once its objects are made.
  struct FileAsset {
    std::uint64_t panel = 0;
    std::string path;
  };
  bool load_objects(FileReader& file, const std::string& path, std::uint64_t first,
                    std::uint64_t panel, const std::vector<std::string>& tags, LoadBook* book,
                    std::vector<FileAsset>* assets, std::string* error);
  // Adds the assets [from, to) to `panel`'s list as loading them one at
  // a time would (one it holds already moves last), counted in used_.
  void add_assets(std::uint64_t panel, const FileAsset* from, const FileAsset* to);
  // Takes away every object made from creation `first` on.
  void undo_load(std::uint64_t first);
  // Room in the book's tables for the scene's names and `expected`
  // objects of the file, made at once; the scene's names put in.
  bool index_scene(LoadBook* book, std::size_t expected);
  // Room in the book's tables for one more object of the file.
  bool index_room(LoadBook* book);
  // What the book takes for a name given suffixes, and for the name of
  // an object removed within the file.
  static std::uint64_t suffix_entry(const std::string& name);
  static std::uint64_t removed_name_entry(const std::string& name);
  // Gives a new object of the file a name not yet taken: its own, else
  // its type's, else "object", with a suffix where that is taken.
  bool name_new_object(LoadBook* book, kolvek::Kobj* e);
  // Whether `transient` bytes fit beside the scene and the book; when not,
  // the load is refused.
  bool load_room(LoadBook* book, std::uint64_t transient);
  // The answer to a load of the objects made from creation `first` on:
  // its bytes, and those of its table's fields of names, ids and types.
  struct AnswerSize {
    std::uint64_t envelope = 0, names = 0, ids = 0, types = 0;
  };
  AnswerSize answer_size(std::uint64_t first, std::uint64_t answer_id) const;
  void write_answer(std::uint64_t first, std::uint64_t answer_id, const AnswerSize& size,
                    std::string* answer) const;
  // What parsing `bytes` as `type` takes, with `overhead` (0 and the load
  // refused when it does not fit beside `bytes`).
  std::uint64_t load_fits(LoadBook* book, const std::string& bytes,
                          const google::protobuf::Descriptor* type, std::uint64_t overhead);
  // An object of the file left unread once the load was refused.
  void book_unread(LoadBook* book, const std::string& bytes) const;
  std::string load_refusal(const LoadBook& book, const std::string& path) const;
  // What a load of the scene's file into an empty scene takes at its
  // height, found while the file is written: each object's wire form
  // given in turn.
  struct LoadBack {
    std::uint64_t before = 0, held = 0, peak = 0;
  };
  // What a load of `objects` objects into an empty scene holds besides
  // them.
  static std::uint64_t load_index_bytes(std::size_t objects);
  void load_back_step(LoadBack* back, const SceneObject& obj, std::string_view wire) const;
  // Why the file cannot be saved (empty: it can).
  std::string load_back_refusal(const LoadBack& back, const std::string& path) const;
  // Removes the object and, recursively, everything placed in it.
  void remove(std::uint64_t id);
  // Puts the object into `panel` (0: into none).
  void place(SceneObject& obj, std::uint64_t panel);
  void look_at_files(const kolvek::Kobj& env, const SceneObject* obj, FilesSeen* seen) const;
  // What the envelope adds to its object beyond its own bytes: the missing
  // files it lists anew and the index of the previews it brings.
  std::uint64_t beside(const kolvek::Kobj& env, const FilesSeen& seen) const;
  // True (and `error` set) when a client's envelope makes an object of an
  // id of the engine's own, or places one into a panel of such an id,
  // that the scene does not hold.
  bool foreign_own_id(const kolvek::Kobj& env, std::string* error) const;
  // False (and `error` set) when the scene has no room for the asset.
  bool place_asset(const std::string& asset, std::uint64_t panel, std::string* error);
  // Removes the assets loaded into `panel`.
  void drop_assets(std::uint64_t panel);
  // Whether `cost` more bytes fit the memory limit; objects counted high
  // since last measured are measured before saying no.
  bool room_for(std::uint64_t cost);

  LogFn log_;
  AnswerCheck answer_check_;
  std::uint64_t max_file_;
  // Tables keyed by what clients and files choose are keyed hashes (see
  // keyed_hash.h).
  std::unordered_map<std::uint64_t, SceneObject, IdHash> objects_;
  // seq -> the object: its entry stays where it is while it lives, and a
  // walk in creation order looks up no id.
  std::map<std::uint64_t, SceneObject*> order_;
  std::uint64_t next_seq_ = 1;
  std::string payload_wire_;  // scratch for comparing payloads (see apply)
  // Ids the engine gives loaded objects, clear of the clients' counters.
  std::uint64_t next_own_id_ = kOwnIdsFrom;
  // Engine form assets loaded, by the panel they went into (0: none).
  std::map<std::uint64_t, PanelAssets> assets_;
  // What each panel id holds (ids of the objects placed in it).
  std::unordered_map<std::uint64_t, std::unordered_set<std::uint64_t, IdHash>, IdHash> held_;
  bool shut_ = false;
  SceneLimits limits_;
  std::uint64_t used_ = 0;
  std::uint64_t unsettled_ = 0;  // of used_, what objects added since measured
  SceneObject* unsettled_head_ = nullptr;  // the objects holding it
};

// Command envelopes act on the scene and are not kept as objects.
bool is_command(const kolvek::Kobj& env);

// A text from outside (a name, a type, a path) as an error text shows it:
// past `most` bytes cut short, at a character, saying how long it was.
std::string shown_text(const std::string& s, std::size_t most = 256);

// "forms/components/....klv": the engine's own form assets, known by
// relative path and needing no file.
bool is_form_asset(const std::string& path);

}  // namespace kolvek_engine
