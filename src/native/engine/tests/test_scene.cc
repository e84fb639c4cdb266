// Scene semantics: objects per id changed in place, panels, removal,
// commands, form answers, save/load, file checks and the dump.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "counted_new.h"
#include "dump.h"
#include "files.h"
#include "kolvek/proto/snapshot.pb.h"
#include "scene.h"
#include "server.h"

using namespace kolvek_engine;

namespace {

std::vector<std::string> logs;
std::vector<std::string> as_list(const MissingFiles& m) { return {m.begin(), m.end()}; }

Scene make_scene() {
  logs.clear();
  return Scene([](const std::string& m) { logs.push_back(m); });
}

kolvek::Kobj env(std::uint64_t id, const std::string& type, const std::string& name) {
  kolvek::Kobj e;
  e.set_id(id);
  e.set_type(type);
  e.set_name(name);
  return e;
}

kolvek::Kobj in_panel(kolvek::Kobj e, std::uint64_t panel) {
  e.mutable_panel_id()->set_value(panel);
  return e;
}

// A load whose answer's table goes to `table`.
bool load(Scene& s, const std::string& path, kolvek::Table* table, std::string* error) {
  std::string answer;
  kolvek::Kobj reply;
  if (!s.load(path, 0, {}, 0, &answer, error)) return false;
  CHECK(reply.ParseFromString(answer) && reply.type() == "Load" && reply.has_table());
  table->Swap(reply.mutable_table());
  return true;
}

std::string tmpdir() {
  char t[] = "/tmp/kolvek-engine-test-XXXXXX";
  return ::mkdtemp(t);
}

bool logged(const std::string& needle) {
  for (const auto& l : logs)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

void objects_change_in_place() {
  Scene s = make_scene();
  kolvek::Kobj a = env(10, "Panel", "Panel_1");
  a.mutable_panel()->set_name("main");
  a.mutable_panel()->mutable_width()->set_value(0.5f);
  a.mutable_panel()->mutable_bg_color()->set_x(1.0f);
  (*a.mutable_transformation())["position"].set_x(1.0f);
  (*a.mutable_transformation())["scale"].set_y(2.0f);
  s.handle(std::move(a), false, false);
  CHECK_EQ(s.size(), 1u);

  // A later envelope carries only what changed: an emptied payload member
  // and one transform key.  The rest stays.
  kolvek::Kobj b;
  b.set_id(10);
  b.set_name("Panel_1");
  b.mutable_panel();
  (*b.mutable_transformation())["position"].set_y(3.0f);
  s.handle(std::move(b), false, false);
  const SceneObject* o = s.find(10);
  CHECK(o != nullptr);
  if (!o) return;
  CHECK_EQ(o->env.type(), "Panel");
  CHECK_EQ(o->env.panel().name(), "main");
  CHECK(o->env.panel().has_width());
  CHECK_EQ(o->env.panel().width().value(), 0.5f);
  CHECK(o->env.panel().has_bg_color());
  // Whole vectors: the new position does not keep the old x.
  CHECK_EQ(o->env.transformation().at("position").x(), 0.0f);
  CHECK_EQ(o->env.transformation().at("position").y(), 3.0f);
  CHECK_EQ(o->env.transformation().at("scale").y(), 2.0f);

  // A wrapper set to 0 is a value, not an absence; another background
  // replaces the colour.
  kolvek::Kobj c = env(10, "Panel", "Panel_1");
  c.mutable_panel()->mutable_width()->set_value(0.0f);
  c.mutable_panel()->mutable_bg_image()->set_value("");
  s.handle(std::move(c), false, false);
  o = s.find(10);
  CHECK_EQ(o->env.panel().width().value(), 0.0f);
  CHECK(o->env.panel().has_bg_image());
  CHECK(!o->env.panel().has_bg_color());

  // New arrays replace old ones; an empty member keeps them.
  kolvek::Kobj n = env(11, "Numpy", "Numpy_1");
  n.mutable_numpy()->add_np_array("first");
  n.mutable_numpy()->set_read_as_1d(true);
  s.handle(std::move(n), false, false);
  kolvek::Kobj n2 = env(11, "Numpy", "Numpy_1");
  n2.mutable_numpy()->add_np_array("second");
  s.handle(std::move(n2), false, false);
  kolvek::Kobj n3 = env(11, "Numpy", "Numpy_1");
  n3.mutable_numpy();
  s.handle(std::move(n3), false, false);
  o = s.find(11);
  CHECK_EQ(o->env.numpy().np_array_size(), 1);
  CHECK_EQ(o->env.numpy().np_array(0), "second");
  CHECK(o->env.numpy().read_as_1d());

  // Opcode and id 0 are not object state.
  kolvek::Kobj z = env(0, "Text", "nobody");
  s.handle(std::move(z), false, false);
  CHECK_EQ(s.size(), 2u);
}

void panels_and_removal() {
  Scene s = make_scene();
  s.handle(env(1, "Panel", "left"), false, false);
  s.handle(in_panel(env(2, "Text", "label"), 1), false, false);
  s.handle(in_panel(env(3, "Panel", "inner"), 1), false, false);
  // Absent panel_id says nothing: the placement stays.
  s.handle(env(2, "Text", "label"), false, false);
  CHECK(s.find(2)->env.has_panel_id());
  CHECK_EQ(s.find(2)->env.panel_id().value(), 1u);
  // Moving to another panel.
  s.handle(in_panel(env(2, "Text", "label"), 3), false, false);
  CHECK_EQ(s.find(2)->env.panel_id().value(), 3u);
  // A panel cannot hold itself.
  s.handle(in_panel(env(3, "Panel", "inner"), 3), false, false);
  CHECK_EQ(s.find(3)->env.panel_id().value(), 1u);

  kolvek::Kobj rm = env(3, "Panel", "inner");
  rm.set_opcode(kolvek::REMOVE);
  rm.mutable_panel()->set_name("ignored");
  s.handle(std::move(rm), false, false);
  CHECK(s.find(3) == nullptr);
  CHECK(s.find(2) == nullptr);  // it was placed in the removed panel
  CHECK_EQ(s.size(), 1u);
  // Removing an unknown id is harmless; a later envelope makes it anew,
  // placed nowhere.
  kolvek::Kobj rm2 = env(99, "Text", "x");
  rm2.set_opcode(kolvek::REMOVE);
  s.handle(std::move(rm2), false, false);
  s.handle(env(3, "Panel", "inner"), false, false);
  s.handle(env(2, "Text", "label"), false, false);
  CHECK(s.find(3) != nullptr);
  CHECK(!s.find(3)->env.has_panel_id());
  CHECK(!s.find(2)->env.has_panel_id());

  // Creation order survives changes: the order in the dump is first-seen.
  auto order = s.ordered();
  CHECK_EQ(order.size(), 3u);
  CHECK_EQ(order[0]->env.id(), 1u);
  CHECK_EQ(order[2]->env.id(), 2u);
}

kolvek::Kobj removal(std::uint64_t id) {
  kolvek::Kobj e;
  e.set_id(id);
  e.set_opcode(kolvek::REMOVE);
  return e;
}

void removal_takes_what_is_placed_inside() {
  Scene s = make_scene();
  // 1 holds 2 and 5; 2 holds 3, which holds 4; 6 stands apart; 7 and 8
  // hold each other; 9 sits in a panel the engine never got.
  s.handle(env(1, "Panel", "outer"), false, false);
  s.handle(in_panel(env(2, "Panel", "middle"), 1), false, false);
  s.handle(in_panel(env(3, "Panel", "inner"), 2), false, false);
  s.handle(in_panel(env(4, "Text", "deep"), 3), false, false);
  s.handle(in_panel(env(5, "Text", "near"), 1), false, false);
  s.handle(env(6, "Text", "apart"), false, false);
  s.handle(in_panel(env(7, "Panel", "ring_a"), 8), false, false);
  s.handle(in_panel(env(8, "Panel", "ring_b"), 7), false, false);
  s.handle(in_panel(env(9, "Text", "orphan"), 50), false, false);
  // An object moved out of the panel before the removal stays.
  s.handle(in_panel(env(10, "Text", "moved"), 3), false, false);
  s.handle(in_panel(env(10, "Text", "moved"), 6), false, false);
  kolvek::Kobj asset;
  asset.set_id(100);
  asset.set_type("Load");
  asset.add_filepath("forms/components/panel/animate_border.klv");
  asset.mutable_panel_id()->set_value(3);
  s.handle(std::move(asset), false, false);
  CHECK(s.dump_json(0).find("animate_border") != std::string::npos);

  s.handle(removal(2), false, false);
  for (std::uint64_t gone : {2, 3, 4}) CHECK(s.find(gone) == nullptr);
  for (std::uint64_t kept : {1, 5, 6, 10}) CHECK(s.find(kept) != nullptr);
  // The asset went with its panel: neither listed nor loose.
  CHECK(s.dump_json(0).find("animate_border") == std::string::npos);
  // A new object with a removed panel's id holds nothing.
  s.handle(env(3, "Panel", "inner"), false, false);
  s.handle(removal(3), false, false);
  CHECK(s.find(10) != nullptr);

  s.handle(removal(7), false, false);
  CHECK(s.find(7) == nullptr);
  CHECK(s.find(8) == nullptr);
  // An id the scene never held removes nothing, not what claims to be in it.
  s.handle(removal(50), false, false);
  CHECK(s.find(9) != nullptr);
  s.handle(removal(1), false, false);
  CHECK_EQ(s.size(), 3u);  // 6, 10 inside it, and 9
  CHECK(s.find(6) != nullptr && s.find(10) != nullptr);
}

void replies_and_stops() {
  Scene s = make_scene();
  // Plain sends get no reply; want-reply gets an acknowledgement with the id.
  Outcome o = s.handle(env(5, "Text", "t"), false, false);
  CHECK(!o.reply);
  o = s.handle(env(5, "Text", "t"), false, true);
  CHECK(o.reply);
  CHECK(!o.error);
  kolvek::Kobj ack;
  CHECK(ack.ParseFromString(o.payload));
  CHECK_EQ(ack.id(), 5u);
  CHECK(ack.data_case() == kolvek::Kobj::DATA_NOT_SET);
  // Sync: id 0 with want-reply.
  o = s.handle(kolvek::Kobj(), false, true);
  CHECK(o.reply);
  CHECK(!o.hold);
  // A debug send with STOP is held; STOP without the debug flag is not.
  kolvek::Kobj st = in_panel(env(5, "Text", "t"), 77);
  st.set_opcode(kolvek::STOP);
  kolvek::Kobj st2 = st;
  o = s.handle(std::move(st), true, true);
  CHECK(o.reply);
  CHECK(o.hold);
  CHECK_EQ(s.find(5)->env.panel_id().value(), 77u);  // the stop's state is applied
  o = s.handle(std::move(st2), false, true);
  CHECK(!o.hold);
}

void commands() {
  Scene s = make_scene();
  s.handle(env(1, "Panel", "p"), false, false);
  s.handle(env(2, "Text", "t"), false, false);

  // A WipeScene whose flag was reset (its second send) does nothing.
  kolvek::Kobj w = env(50, "WipeScene", "WipeScene_1");
  w.mutable_wipescene();
  s.handle(std::move(w), false, false);
  CHECK_EQ(s.size(), 2u);
  kolvek::Kobj w2 = env(50, "WipeScene", "WipeScene_1");
  w2.mutable_wipescene()->set_clear(true);
  s.handle(std::move(w2), false, false);
  CHECK_EQ(s.size(), 0u);

  kolvek::Kobj sh = env(51, "ShutWindow", "ShutWindow_1");
  sh.mutable_shutwindow()->set_close(true);
  Outcome o = s.handle(std::move(sh), false, false);
  CHECK(o.shut);
  CHECK(s.shut());
  CHECK_EQ(s.size(), 0u);  // commands are never kept as objects
  CHECK(s.dump_json(0).find("\"window\": \"shut\"") != std::string::npos);
}

void form_answers() {
  Scene s = make_scene();
  s.handle(env(1, "Panel", "board"), false, false);
  kolvek::Kobj d1 = in_panel(env(2, "Dial", "acc"), 1);
  (*d1.mutable_transformation())["position"].set_x(1.5f);
  s.handle(std::move(d1), false, false);
  kolvek::Kobj d2 = env(3, "Dial", "loss");
  (*d2.mutable_transformation())["position"].set_z(-2.0f);
  s.handle(std::move(d2), false, false);
  s.handle(in_panel(env(4, "Text", "caption"), 1), false, false);

  kolvek::Kobj q = env(9, "Form", "Form_1");
  q.mutable_form()->set_type("Dial");
  Outcome o = s.handle(std::move(q), false, true);
  CHECK(o.reply);
  kolvek::Kobj r;
  CHECK(r.ParseFromString(o.payload));
  CHECK_EQ(r.id(), 9u);
  CHECK(r.has_form());
  CHECK_EQ(r.form().words_size(), 2);
  CHECK_EQ(r.form().words(0), "acc");
  CHECK_EQ(r.form().words(1), "loss");
  CHECK_EQ(r.form().values_size(), 6);
  CHECK_EQ(r.form().values(0), 1.5);
  CHECK_EQ(r.form().values(5), -2.0);
  CHECK_EQ(r.form().parent_name(), "board");
  CHECK_EQ(r.form().subforms_size(), 0);  // not asked for
  CHECK(s.find(9) == nullptr);            // queries are not objects

  kolvek::Kobj q2 = env(9, "Form", "Form_1");
  q2.mutable_form()->set_type("Panel");
  q2.mutable_form()->set_has_subform_data(true);
  o = s.handle(std::move(q2), false, true);
  CHECK(r.ParseFromString(o.payload));
  CHECK_EQ(r.form().words_size(), 1);
  CHECK_EQ(r.form().parent_name(), "");
  CHECK_EQ(r.form().subforms_size(), 1);
  if (r.form().subforms_size() == 1) {
    const auto& sub = r.form().subforms(0);
    CHECK_EQ(sub.parent_name(), "board");
    CHECK_EQ(sub.type(), "Panel");
    CHECK_EQ(sub.words_size(), 2);
    CHECK_EQ(sub.values_size(), 6);
  }

  // Nothing selected: an empty answer, still a form.
  kolvek::Kobj q3 = env(9, "Form", "Form_1");
  q3.mutable_form()->set_type("vertex");
  o = s.handle(std::move(q3), false, true);
  CHECK(r.ParseFromString(o.payload));
  CHECK(r.has_form());
  CHECK_EQ(r.form().words_size(), 0);
}

// Subforms follow the order the engine first saw the selected objects, and
// each lists what its panel holds in the order the engine first saw those:
// placed before the panel existed, moved between panels, updated later,
// removed and sent again.
void form_answer_order() {
  Scene s = make_scene();
  auto send = [&](kolvek::Kobj e) { s.handle(std::move(e), false, false); };
  send(in_panel(env(10, "Text", "early"), 2));  // before its panel
  send(env(1, "Panel", "P"));
  send(env(2, "Panel", "Q"));
  send(in_panel(env(3, "Panel", "R"), 1));  // a panel inside a panel
  send(in_panel(env(11, "Text", "moved"), 2));
  send(in_panel(env(12, "Text", "gone"), 2));
  send(in_panel(env(13, "Text", "back"), 2));
  send(in_panel(env(14, "Text", "late"), 3));
  kolvek::Kobj m = in_panel(env(11, "", ""), 1);  // moved: keeps its place in line
  (*m.mutable_transformation())["position"].set_y(4.0f);
  send(std::move(m));
  kolvek::Kobj gone;
  gone.set_id(12);
  gone.set_opcode(kolvek::REMOVE);
  send(gone);
  kolvek::Kobj q_gone;
  q_gone.set_id(2);
  q_gone.set_opcode(kolvek::REMOVE);
  send(q_gone);                 // takes early and back with it
  send(env(2, "Panel", "Q2"));  // sent again: now last in line
  send(in_panel(env(13, "Text", "back"), 1));
  send(in_panel(env(10, "Text", "early"), 2));

  kolvek::Kobj q = env(9, "Form", "Form_1");
  q.mutable_form()->set_type("Panel");
  q.mutable_form()->set_has_subform_data(true);
  kolvek::Kobj r;
  CHECK(r.ParseFromString(s.handle(std::move(q), false, true).payload));
  const kolvek::Form& f = r.form();
  auto words = [](const kolvek::Form& x) {
    std::string w;
    for (const auto& s : x.words()) w += s + ",";
    return w;
  };
  CHECK_EQ(words(f), "P,R,Q2,");
  CHECK_EQ(f.subforms_size(), 3);
  if (f.subforms_size() == 3) {
    CHECK_EQ(f.subforms(0).parent_name(), "P");
    CHECK_EQ(words(f.subforms(0)), "R,moved,back,");
    CHECK_EQ(f.subforms(0).values_size(), 9);
    if (f.subforms(0).values_size() == 9) CHECK_EQ(f.subforms(0).values(4), 4.0);
    CHECK_EQ(f.subforms(1).parent_name(), "R");
    CHECK_EQ(words(f.subforms(1)), "late,");
    CHECK_EQ(f.subforms(2).parent_name(), "Q2");
    CHECK_EQ(words(f.subforms(2)), "early,");
  }
}

void log_text_stays_one_line() {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain name /tmp/a b.obj", "plain name /tmp/a b.obj"},
      {"a\nkolvek-engine 00:00:00: forged", "a\\nkolvek-engine 00:00:00: forged"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {std::string("nul\0bel\x07"
                   "esc\x1b[2Jdel\x7f",
                   19),
       "nul\\x00bel\\x07esc\\x1b[2Jdel\\x7f"},
      {"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80"},
      {"nel\xc2\x85 csi\xc2\x9b", "nel\\u0085 csi\\u009b"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"bad\xff\xc3(\xed\xa0\x80\xe2\x80", "bad\\xff\\xc3(\\xed\\xa0\\x80\\xe2\\x80"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    const std::string got = log_escape(c.in);
    if (got != c.out) check::fail(__FILE__, __LINE__, "log_escape gave " + got + ", not " + c.out);
    ++check::checks;
  }
}

void save_and_load() {
  const std::string dir = tmpdir();
  const std::string file = dir + "/scene.klv";
  Scene s = make_scene();
  s.handle(env(1, "Panel", "top"), false, false);
  kolvek::Kobj t = in_panel(env(2, "Text", "hello"), 1);
  (*t.mutable_transformation())["position"].set_x(4.0f);
  s.handle(std::move(t), false, false);
  s.handle(env(3, "Dial", "loose"), false, false);

  kolvek::Kobj sv = env(60, "Save", "Save_1");
  sv.add_filepath(file);
  Outcome o = s.handle(std::move(sv), false, true);
  // Acknowledged once written: an empty envelope with the save's id.
  CHECK(o.reply);
  CHECK(!o.error);
  {
    kolvek::Kobj ack;
    CHECK(ack.ParseFromString(o.payload));
    CHECK_EQ(ack.id(), 60u);
    CHECK(ack.data_case() == kolvek::Kobj::DATA_NOT_SET);
  }
  struct stat st;
  CHECK(::stat(file.c_str(), &st) == 0);
  CHECK_EQ(st.st_mode & 0777, 0600u);  // the scene may hold the user's data
  // A save over an existing file keeps that file's permissions.
  CHECK(::chmod(file.c_str(), 0640) == 0);
  kolvek::Kobj again = env(60, "Save", "Save_1");
  again.add_filepath(file);
  CHECK(!s.handle(std::move(again), false, true).error);
  CHECK(::stat(file.c_str(), &st) == 0);
  CHECK_EQ(st.st_mode & 0777, 0640u);

  // A save that cannot be written, or names no file, is an error reply;
  // the scene is untouched.
  kolvek::Kobj bad = env(60, "Save", "Save_1");
  bad.add_filepath(dir + "/no/such/dir/scene.klv");
  o = s.handle(std::move(bad), false, true);
  CHECK(o.reply);
  CHECK(o.error);
  CHECK(o.payload.find("cannot save " + dir + "/no/such/dir/scene.klv") != std::string::npos);
  o = s.handle(env(60, "Save", "Save_1"), false, true);
  CHECK(o.error);
  CHECK(o.payload.find("names no file") != std::string::npos);
  // delete() of a save or load command removes nothing and does nothing.
  for (const char* type : {"Save", "Load"}) {
    kolvek::Kobj rm = env(60, type, "cmd");
    rm.set_opcode(kolvek::REMOVE);
    o = s.handle(std::move(rm), false, true);
    CHECK(o.reply);
    CHECK(!o.error);
  }
  CHECK_EQ(s.size(), 3u);
  {
    std::ifstream in(file, std::ios::binary);
    kolvek::Snapshot snap;
    CHECK(snap.ParseFromIstream(&in));
    CHECK_EQ(snap.kobj_pack_size(), 3);
    CHECK(snap.has_timestamp());
  }

  // Load into a fresh engine, into a panel.  Loaded objects get ids of the
  // engine's own range (the file's would clash with a new script's) and
  // keep their placement among themselves; the rest go into the panel.
  Scene s2 = make_scene();
  s2.handle(env(100, "Panel", "target"), false, false);
  s2.handle(env(1, "Text", "hello"), false, false);  // a name already taken
  kolvek::Kobj ld = in_panel(env(61, "Load", "Load_1"), 100);
  ld.add_filepath(file);
  o = s2.handle(std::move(ld), false, true);
  CHECK(o.reply);
  CHECK(!o.error);
  kolvek::Kobj r;
  CHECK(r.ParseFromString(o.payload));
  // Written field by field, the answer is what protobuf makes of it.
  CHECK_EQ(o.payload, r.SerializeAsString());
  CHECK_EQ(r.id(), 61u);
  CHECK_EQ(r.type(), "Load");
  CHECK(r.has_table());
  CHECK_EQ(r.table().names_size(), 3);
  CHECK_EQ(r.table().ids_size(), 3);
  CHECK_EQ(s2.size(), 5u);
  if (r.table().ids_size() == 3) {
    const std::uint64_t top = r.table().ids(0), hello = r.table().ids(1), loose = r.table().ids(2);
    CHECK(top >= (1ull << 63) && hello >= (1ull << 63) && loose >= (1ull << 63));
    CHECK_EQ(r.table().names(0), "top");
    CHECK_EQ(r.table().names(1), "hello_1");
    CHECK_EQ(s2.find(hello)->env.name(), "hello_1");
    CHECK_EQ(s2.find(top)->env.panel_id().value(), 100u);
    CHECK_EQ(s2.find(hello)->env.panel_id().value(), top);  // kept its own panel
    CHECK_EQ(s2.find(loose)->env.panel_id().value(), 100u);
    CHECK_EQ(s2.find(hello)->env.transformation().at("position").x(), 4.0f);
    CHECK(!s2.find(1)->env.has_panel_id());  // the script's own object is untouched
    // The answer gives each loaded object's type: a handle that sends it,
    // or sends none, keeps the object what it was.
    CHECK_EQ(r.table().types_size(), 3);
    if (r.table().types_size() == 3) CHECK_EQ(r.table().types(1), "Text");
    kolvek::Kobj moved;
    moved.set_id(hello);
    moved.set_name("hello_1");
    (*moved.mutable_transformation())["position"].set_x(5.0f);
    s2.handle(std::move(moved), false, false);
    CHECK_EQ(s2.find(hello)->env.type(), "Text");
  }

  // Tags limit the load to objects of those names.
  Scene s3 = make_scene();
  kolvek::Kobj ld2 = env(62, "Load", "Load_2");
  ld2.add_filepath(file);
  ld2.mutable_load()->add_load_tag("loose");
  o = s3.handle(std::move(ld2), false, true);
  CHECK(r.ParseFromString(o.payload));
  CHECK_EQ(o.payload, r.SerializeAsString());
  CHECK_EQ(r.table().names_size(), 1);
  CHECK_EQ(s3.size(), 1u);
  // None of those names: an empty table, still there.
  kolvek::Kobj ld3 = env(0, "Load", "Load_3");
  ld3.add_filepath(file);
  ld3.mutable_load()->add_load_tag("none of these");
  o = s3.handle(std::move(ld3), false, true);
  CHECK(!o.error && r.ParseFromString(o.payload) && r.has_table());
  CHECK_EQ(o.payload, r.SerializeAsString());
  CHECK_EQ(r.table().names_size(), 0);

  // A snapshot recorded on the client may hold commands and an object
  // twice; commands are skipped, repeats change the object in place.
  {
    kolvek::Snapshot snap;
    *snap.add_kobj_pack() = env(7, "Dial", "d");
    kolvek::Kobj again = env(7, "Dial", "d");
    again.mutable_dial()->set_current_value(3);
    *snap.add_kobj_pack() = again;
    kolvek::Kobj save_cmd = env(8, "Save", "Save_x");
    save_cmd.add_filepath(dir + "/never.klv");
    *snap.add_kobj_pack() = save_cmd;
    kolvek::Kobj wipe = env(9, "WipeScene", "W");
    wipe.mutable_wipescene()->set_clear(true);
    *snap.add_kobj_pack() = wipe;
    std::ofstream out(dir + "/snap.klvx", std::ios::binary);
    snap.SerializeToOstream(&out);
  }
  Scene s4 = make_scene();
  kolvek::Table table;
  std::string error;
  CHECK(load(s4, dir + "/snap.klvx", &table, &error));
  CHECK_EQ(table.ids_size(), 1);
  CHECK_EQ(s4.size(), 1u);
  if (table.ids_size() == 1) CHECK_EQ(s4.find(table.ids(0))->env.dial().current_value(), 3);
  CHECK(::stat((dir + "/never.klv").c_str(), &st) != 0);

  ::unlink(file.c_str());
  ::unlink((dir + "/snap.klvx").c_str());
  ::rmdir(dir.c_str());
}

void load_failures_and_assets() {
  const std::string dir = tmpdir();
  Scene s = make_scene();
  s.handle(env(1, "Panel", "status"), false, false);

  auto load_reply = [&](const std::string& path, std::uint64_t panel) {
    kolvek::Kobj ld = env(70, "Load", "Load_x");
    ld.add_filepath(path);
    if (panel) ld.mutable_panel_id()->set_value(panel);
    return s.handle(std::move(ld), false, true);
  };
  Outcome o = load_reply(dir + "/missing.klv", 0);
  CHECK(o.reply);
  CHECK(o.error);
  CHECK(o.payload.find("missing.klv") != std::string::npos);

  {
    std::ofstream out(dir + "/garbage.klv", std::ios::binary);
    out << "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff not a scene";
  }
  o = load_reply(dir + "/garbage.klv", 0);
  CHECK(o.error);
  CHECK(o.payload.find("does not parse") != std::string::npos);
  o = load_reply(dir, 0);  // a directory
  CHECK(o.error);
  CHECK_EQ(s.size(), 1u);

  // Engine form assets need no file and land on the panel.
  o = load_reply("forms/components/panel/animate_border.klv", 1);
  CHECK(o.reply);
  CHECK(!o.error);
  o = load_reply("forms/components/xai_radio_buttons.klv", 0);
  CHECK(!o.error);
  const std::string dump = s.dump_json(0);
  CHECK(dump.find("\"assets\": [\"forms/components/panel/animate_border.klv\"]") !=
        std::string::npos);
  CHECK(dump.find("xai_radio_buttons.klv") != std::string::npos);
  CHECK(!is_form_asset("forms/components/../../etc/passwd.klv"));
  CHECK(!is_form_asset("/forms/components/a.klv"));
  CHECK(!is_form_asset("forms/components/a.txt"));

  ::unlink((dir + "/garbage.klv").c_str());
  ::rmdir(dir.c_str());
}

void missing_files_and_dump() {
  const std::string dir = tmpdir();
  const std::string present = dir + "/cloud.ply";
  { std::ofstream(present) << "ply"; }
  Scene s = make_scene();
  kolvek::Kobj m = env(1, "Mesh", "Mesh_1");
  m.add_filepath(dir + "/nope.obj");
  m.mutable_mesh()->mutable_transparency()->set_value(0.5f);
  s.handle(std::move(m), false, false);
  CHECK(logged("file not found: " + dir + "/nope.obj"));
  kolvek::Kobj c = env(2, "DotCloud", "cloud \"quoted\"\n");
  c.add_filepath(present);
  c.mutable_dotcloud()->mutable_particle_texture()->set_value(dir + "/tex.png");
  s.handle(std::move(c), false, false);
  CHECK(!logged(present));
  CHECK(logged("tex.png"));
  kolvek::Kobj n = env(3, "Numpy", "arr");
  // A real .npy header for a (2, 3) float64 array.
  std::string npy("\x93NUMPY\x01\x00", 8);
  std::string hdr = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }";
  hdr.resize(117, ' ');
  hdr += '\n';
  npy += static_cast<char>(hdr.size() & 0xff);
  npy += static_cast<char>(hdr.size() >> 8);
  npy += hdr + std::string(48, '\0');
  n.mutable_numpy()->add_np_array(npy);
  s.handle(std::move(n), false, false);

  // A new file list replaces the old one, and so does what is missing:
  // only the current files are listed, however often they change.
  for (const char* name : {"/a.npy", "/b.npy", "/nope.npy", "/cloud.ply"}) {
    kolvek::Kobj f = env(4, "Numpy", "files");
    f.add_filepath(std::string(dir) + name);
    s.handle(std::move(f), false, false);
  }
  CHECK(s.find(4)->missing_files.empty());
  kolvek::Kobj two = env(4, "Numpy", "files");
  two.add_filepath(dir + "/nope.npy");
  two.add_filepath(present);
  s.handle(std::move(two), false, false);
  CHECK(as_list(s.find(4)->missing_files) == std::vector<std::string>{dir + "/nope.npy"});
  // An envelope naming only a payload path keeps the list's own entry.
  kolvek::Kobj p = env(2, "DotCloud", "");
  p.mutable_dotcloud()->mutable_elevation_texture()->set_value(present);
  s.handle(std::move(p), false, false);
  CHECK(as_list(s.find(2)->missing_files) == std::vector<std::string>{dir + "/tex.png"});
  kolvek::Kobj p2 = env(2, "DotCloud", "");
  p2.mutable_dotcloud()->mutable_particle_texture()->set_value(present);
  s.handle(std::move(p2), false, false);
  CHECK(s.find(2)->missing_files.empty());

  const std::string dump = s.dump_json(2);
  CHECK(dump.find("\"held_stops\": 2") != std::string::npos);
  CHECK(dump.find("\"missing_files\": [\"" + dir + "/nope.obj\"]") != std::string::npos);
  CHECK(dump.find("cloud \\\"quoted\\\"\\n") != std::string::npos);
  CHECK(dump.find("numpy: 1 array (2, 3) <f8") != std::string::npos);
  CHECK(dump.find("mesh: transparency=0.5") != std::string::npos);

  ::unlink(present.c_str());
  ::rmdir(dir.c_str());
}

Outcome save_to(Scene& s, const std::string& path) {
  kolvek::Kobj sv = env(60, "Save", "Save_1");
  sv.add_filepath(path);
  return s.handle(std::move(sv), false, true);
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.insert(e->d_name);
  ::closedir(d);
  return names;
}

void remove_tree(const std::string& dir) {
  for (const auto& name : entries(dir)) {
    const std::string p = dir + "/" + name;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      remove_tree(p);
    else
      ::unlink(p.c_str());
  }
  ::rmdir(dir.c_str());
}

// The id of a process that has ended.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

void save_refuses_what_is_not_a_file() {
  const std::string dir = tmpdir();
  Scene s = make_scene();
  s.handle(env(1, "Text", "t"), false, false);
  const std::string fifo = dir + "/pipe.klv", sock = dir + "/engine.sock", sub = dir + "/sub";
  CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
  CHECK(::mkdir(sub.c_str(), 0700) == 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  std::vector<std::pair<std::string, mode_t>> targets = {
      {fifo, S_IFIFO}, {sock, S_IFSOCK}, {sub, S_IFDIR}, {sub + "/", S_IFDIR}};
  // A device node like the system's /dev/null (only root may make one).
  const std::string null = dir + "/null";
  if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) targets.push_back({null, S_IFCHR});
  for (const auto& [path, kind] : targets) {
    const Outcome o = save_to(s, path);
    CHECK(o.error);
    CHECK_EQ(o.payload, "cannot save " + path + ": not a regular file");
    struct stat st;
    CHECK(::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind);
  }
  // Nothing written beside them either.
  std::set<std::string> made = {"pipe.klv", "engine.sock", "sub"};
  if (targets.size() == 5) made.insert("null");
  CHECK(entries(dir) == made);

  // A link is replaced by the file, never followed: what it points at,
  // a pipe or another file, stays as it was.
  const std::string victim = dir + "/victim.txt";
  { std::ofstream(victim) << "keep"; }
  CHECK(::chmod(victim.c_str(), 0644) == 0);
  for (const std::string& target : {victim, fifo}) {
    const std::string link = dir + "/link.klv";
    ::unlink(link.c_str());
    CHECK(::symlink(target.c_str(), link.c_str()) == 0);
    CHECK(!save_to(s, link).error);
    struct stat st;
    CHECK(::lstat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    CHECK_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st;
  CHECK(::stat(victim.c_str(), &st) == 0 && (st.st_mode & 0777) == 0644 && st.st_size == 4);
  CHECK(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  ::close(fd);
  remove_tree(dir);
}

void save_after_an_interrupted_one() {
  const std::string dir = tmpdir();
  Scene s = make_scene();
  s.handle(env(1, "Text", "t"), false, false);
  const std::string target = "scene.klv";
  const pid_t gone = gone_pid();
  auto plant = [&](const std::string& name) { std::ofstream(dir + "/" + name) << "half a scene"; };
  // Left by saves killed half-way: removed.
  const std::string stale = temporary_name(target, gone, 0);
  const std::string stale2 = temporary_name(target, gone, 7);
  plant(stale);
  plant(stale2);
  // Kept: a save still running (this process, process 1), another
  // target's, names not of this form, and what is no regular file.
  const std::vector<std::string> kept = {
      temporary_name(target, ::getpid(), 0), temporary_name(target, 1, 0),
      temporary_name("other.klv", gone, 0),  stale + ".bak",
      "x" + stale,                           temporary_name(target, gone, 1) + "~",
  };
  for (const auto& name : kept) plant(name);
  const std::string stale_link = temporary_name(target, gone, 2);
  CHECK(::symlink("scene.klv", (dir + "/" + stale_link).c_str()) == 0);
  const std::string stale_dir = temporary_name(target, gone, 3);
  CHECK(::mkdir((dir + "/" + stale_dir).c_str(), 0700) == 0);

  CHECK(!save_to(s, dir + "/" + target).error);
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({target, stale_link, stale_dir});
  CHECK(entries(dir) == expected);
  // Our own name n = 0 was taken: the save wrote under another and left
  // the taken one alone.
  std::ifstream mine(dir + "/" + kept[0]);
  std::string text;
  std::getline(mine, text);
  CHECK_EQ(text, "half a scene");

  // Short temporary names: a target name as long as a name may be.
  for (std::size_t length : {250, 255}) {
    const std::string longest = dir + "/" + std::string(length, 'n');
    const Outcome o = save_to(s, longest);
    CHECK(!o.error);
    struct stat st;
    CHECK(::stat(longest.c_str(), &st) == 0 && st.st_size > 0);
  }
  remove_tree(dir);
}

void loads_keep_names_apart() {
  const std::string dir = tmpdir();
  const std::string file = dir + "/names.klvx";
  // Names taken in the scene and in the file itself: each object that
  // finds its name taken gets the first free NAME_N, N from 1.
  const std::vector<std::pair<std::string, std::string>> in_file = {
      {"Text", "a"}, {"Text", "a"},   {"Text", "a"}, {"Text", "a_1"}, {"Text", "a_5"},
      {"Text", "a"}, {"Text", ""},    {"Text", ""},  {"", ""},        {"Dial", "b"}};
  const std::vector<std::string> expected = {"a_1",  "a_3",    "a_4",    "a_1_1", "a_5",
                                             "a_6",  "Text",   "Text_1", "object", "b"};
  {
    kolvek::Snapshot snap;
    std::uint64_t id = 1;
    for (const auto& [type, name] : in_file) *snap.add_kobj_pack() = env(id++, type, name);
    std::ofstream out(file, std::ios::binary);
    snap.SerializeToOstream(&out);
  }
  Scene s = make_scene();
  s.handle(env(1, "Text", "a"), false, false);
  s.handle(env(2, "Text", "a_2"), false, false);
  kolvek::Table table;
  std::string error;
  CHECK(load(s, file, &table, &error));
  CHECK(std::vector<std::string>(table.names().begin(), table.names().end()) == expected);

  // Many of one name, into a scene that already holds it.
  {
    kolvek::Snapshot snap;
    for (std::uint64_t id = 1; id <= 3000; ++id) *snap.add_kobj_pack() = env(id, "Text", "same");
    std::ofstream out(file, std::ios::binary);
    snap.SerializeToOstream(&out);
  }
  s.handle(env(3, "Text", "same"), false, false);
  kolvek::Table many;
  CHECK(load(s, file, &many, &error));
  bool in_order = many.names_size() == 3000;
  for (int i = 0; in_order && i < many.names_size(); ++i)
    in_order = many.names(i) == "same_" + std::to_string(i + 1);
  CHECK(in_order);
  remove_tree(dir);
}

void missing_file_lists_keep_their_order() {
  const std::string dir = tmpdir();
  auto named = [&](std::initializer_list<const char*> files) {
    kolvek::Kobj e = env(1, "Mesh", "m");
    for (const char* f : files) e.add_filepath(dir + "/" + f);
    return e;
  };
  auto listed = [&](const Scene& s) {
    std::vector<std::string> names;
    for (const auto& p : s.find(1)->missing_files) names.push_back(p.substr(dir.size() + 1));
    return names;
  };
  Scene s = make_scene();
  s.handle(named({"a", "b", "c", "a", "d"}), false, false);
  CHECK(listed(s) == (std::vector<std::string>{"a", "b", "c", "d"}));
  { std::ofstream(dir + "/b") << "b"; }
  { std::ofstream(dir + "/d") << "d"; }
  s.handle(named({"d", "c", "b", "a", "e"}), false, false);
  CHECK(listed(s) == (std::vector<std::string>{"a", "c", "e"}));
  // Gone again: it goes last.
  ::unlink((dir + "/b").c_str());
  s.handle(named({"b", "c", "a", "e"}), false, false);
  CHECK(listed(s) == (std::vector<std::string>{"a", "c", "e", "b"}));
  // Envelopes that change no file name keep the list.
  kolvek::Kobj moved = env(1, "", "");
  (*moved.mutable_transformation())["position"].set_x(1.0f);
  moved.mutable_mesh()->mutable_transparency()->set_value(0.5f);
  s.handle(std::move(moved), false, false);
  CHECK(listed(s) == (std::vector<std::string>{"a", "c", "e", "b"}));
  // A payload that names files replaces them: a point cloud's texture.
  kolvek::Kobj cloud = env(2, "DotCloud", "c");
  cloud.mutable_dotcloud()->mutable_particle_texture()->set_value(dir + "/t1");
  s.handle(std::move(cloud), false, false);
  kolvek::Kobj moved_on = env(2, "", "");
  moved_on.mutable_dotcloud()->mutable_particle_texture()->set_value(dir + "/d");
  s.handle(std::move(moved_on), false, false);
  CHECK(s.find(2)->missing_files.empty());
  // And an object that stops being a point cloud names none of its files.
  kolvek::Kobj again = env(2, "", "");
  again.mutable_dotcloud()->mutable_particle_texture()->set_value(dir + "/t2");
  s.handle(std::move(again), false, false);
  kolvek::Kobj text = env(2, "Text", "");
  text.mutable_text()->set_str_text("now a text");
  s.handle(std::move(text), false, false);
  CHECK(s.find(2)->missing_files.empty());
  remove_tree(dir);
}

void small_updates_cost_no_more_for_a_long_missing_list() {
  // A panel naming many files that do not exist, then updates that name
  // one file each: every update costs the same, however long the list.
  const std::string dir = tmpdir();
  Scene s = make_scene();
  kolvek::Kobj panel = env(1, "Panel", "p");
  for (int i = 0; i < 20000; ++i) panel.add_filepath(dir + "/no-" + std::to_string(i));
  panel.mutable_panel()->mutable_bg_image()->set_value(dir + "/bg");
  s.handle(std::move(panel), false, false);
  CHECK_EQ(s.find(1)->missing_files.size(), 20001u);
  const char* images[] = {"/bg", "/bg", "/bg2", "/no-7", "/bg3", "/bg3"};
  std::size_t most = 0;
  for (const char* image : images) {
    kolvek::Kobj update = env(1, "", "");
    update.mutable_panel()->mutable_bg_image()->set_value(dir + image);
    g_allocs = 0;
    g_counting = true;
    s.handle(std::move(update), false, false);
    g_counting = false;
    most = std::max(most, g_allocs);
  }
  CHECK(most < 1000);
  // And the list is what it would be: the images no longer named are gone,
  // the one the file list still names stays where it was.
  const auto missing = as_list(s.find(1)->missing_files);
  CHECK_EQ(missing.size(), 20001u);
  CHECK(missing[7] == dir + "/no-7");
  CHECK(missing.back() == dir + "/bg3");
  CHECK(std::count(missing.begin(), missing.end(), dir + "/bg") == 0);
  CHECK(std::count(missing.begin(), missing.end(), dir + "/bg2") == 0);
  remove_tree(dir);
}

void dump_shows_panel_names_short() {
  Scene s = make_scene();
  // Control bytes, which JSON writes six times longer, and two-byte
  // characters the cut must not split.
  const std::string controls(5000, '\x01');
  std::string accents = "a";
  for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";  // e acute
  s.handle(env(1, "Panel", controls), false, false);
  s.handle(env(2, "Panel", accents), false, false);
  for (std::uint64_t id = 10; id < 60; ++id)
    s.handle(in_panel(env(id, "Text", "t"), 1), false, false);
  s.handle(in_panel(env(60, "Text", "u"), 2), false, false);
  const std::string dump = s.dump_json(0);
  std::string shown_controls = "\"";
  for (int i = 0; i < 64; ++i) shown_controls += "\\u0001";
  shown_controls += "\xE2\x80\xA6\"";
  CHECK(dump.find("\"panel_name\": " + shown_controls) != std::string::npos);
  std::string shown_accents = "a";
  for (int i = 0; i < 31; ++i) shown_accents += "\xC3\xA9";
  CHECK(dump.find("\"panel_name\": \"" + shown_accents + "\xE2\x80\xA6\"") != std::string::npos);
  // The panel's own name is whole, once.
  CHECK(dump.find(json_escape(controls)) != std::string::npos);
  CHECK(dump.size() < 6 * controls.size() + 51 * 1000);

  // A payload summary is short, whatever the headers of its arrays hold.
  std::string hdr = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + controls + "), }\n";
  std::string npy("\x93NUMPY\x02\x00", 8);
  for (int k = 0; k < 4; ++k) npy += static_cast<char>((hdr.size() >> (8 * k)) & 0xff);
  npy += hdr;
  kolvek::Kobj arrays = env(70, "Numpy", "arrays");
  for (int i = 0; i < 4; ++i) arrays.mutable_numpy()->add_np_array(npy);
  Scene t = make_scene();
  t.handle(std::move(arrays), false, false);
  const std::string one = t.dump_json(0);
  CHECK(one.size() < 2000);
  CHECK(one.find("\"payload\": \"numpy: 4 arrays (\\u0001") != std::string::npos);
}

}  // namespace

// A model's previews add up over its updates by (node, type); a new model
// drops them; a save and a load keep them.
void model_previews_merge() {
  auto preview = [](kolvek::Kobj* e, const std::string& node, const std::string& type,
                    const std::string& data) {
    kolvek::Xai_dict* x = e->mutable_onnx()->add_xai_dict();
    x->set_node_name(node);
    x->set_type(type);
    x->set_preview_data(data);
  };
  auto previews = [](const Scene& s, std::uint64_t id) {
    std::vector<std::string> v;
    for (const auto& x : s.find(id)->env.onnx().xai_dict())
      v.push_back(x.node_name() + " " + x.type() + " " + x.preview_data());
    return v;
  };
  using V = std::vector<std::string>;
  Scene s = make_scene();
  kolvek::Kobj m = env(5, "Onnx", "Model_1");
  m.mutable_onnx()->set_onnx_bytes("model");
  s.handle(std::move(m), false, false);
  kolvek::Kobj g = env(5, "Onnx", "Model_1");
  preview(&g, "a", "gradcam", "1");
  preview(&g, "b", "gradcam", "2");
  s.handle(std::move(g), false, false);
  kolvek::Kobj gg = env(5, "Onnx", "Model_1");
  preview(&gg, "a", "guided_gradcam", "3");
  preview(&gg, "b", "guided_gradcam", "4");
  s.handle(std::move(gg), false, false);
  CHECK(previews(s, 5) == V({"a gradcam 1", "b gradcam 2", "a guided_gradcam 3", "b guided_gradcam 4"}));
  CHECK_EQ(s.find(5)->env.onnx().onnx_bytes(), "model");
  // A later entry replaces the one of its node and type, in its place.
  kolvek::Kobj again = env(5, "Onnx", "Model_1");
  preview(&again, "b", "gradcam", "5");
  preview(&again, "c", "gradcam", "6");
  s.handle(std::move(again), false, false);
  CHECK(previews(s, 5) == V({"a gradcam 1", "b gradcam 5", "a guided_gradcam 3", "b guided_gradcam 4",
                             "c gradcam 6"}));

  const std::string dir = tmpdir();
  const std::string file = dir + "/previews.klv";
  kolvek::Kobj sv = env(60, "Save", "Save_1");
  sv.add_filepath(file);
  CHECK(!s.handle(std::move(sv), false, true).error);
  Scene s2 = make_scene();
  kolvek::Table table;
  std::string error;
  CHECK(load(s2, file, &table, &error));
  CHECK_EQ(table.ids_size(), 1);
  if (table.ids_size() == 1) CHECK(previews(s2, table.ids(0)) == previews(s, 5));

  // A new model takes the old one's previews away.
  kolvek::Kobj fresh = env(5, "Onnx", "Model_1");
  fresh.mutable_onnx()->set_onnx_bytes("other model");
  s.handle(std::move(fresh), false, false);
  CHECK(previews(s, 5).empty());
  // So does an object that stops being a model, and is one again.
  kolvek::Kobj kept = env(5, "Onnx", "");
  preview(&kept, "a", "gradcam", "7");
  s.handle(std::move(kept), false, false);
  kolvek::Kobj text = env(5, "Text", "");
  text.mutable_text()->set_str_text("now a text");
  s.handle(std::move(text), false, false);
  kolvek::Kobj back = env(5, "Onnx", "");
  preview(&back, "a", "gradcam", "8");
  preview(&back, "a", "gradcam", "9");  // the later of one envelope too
  s.handle(std::move(back), false, false);
  CHECK(previews(s, 5) == V({"a gradcam 9"}));

  // A preview merged into a model of many costs what it brings.
  kolvek::Kobj many = env(6, "Onnx", "Model_2");
  for (int i = 0; i < 20000; ++i) preview(&many, std::to_string(i), "gradcam", "x");
  s.handle(std::move(many), false, false);
  std::size_t most = 0;
  for (const char* node : {"7", "12345", "new", "new"}) {
    kolvek::Kobj one = env(6, "", "");
    preview(&one, node, "gradcam", "y");
    g_allocs = 0;
    g_counting = true;
    s.handle(std::move(one), false, false);
    g_counting = false;
    most = std::max(most, g_allocs);
  }
  CHECK(most < 50);
  CHECK_EQ(s.find(6)->env.onnx().xai_dict_size(), 20001);
  CHECK_EQ(s.find(6)->env.onnx().xai_dict(7).preview_data(), "y");
  CHECK_EQ(s.find(6)->env.onnx().xai_dict(12345).preview_data(), "y");
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

// A Load envelope of `path` into `panel`.
Outcome load_of(Scene& s, const std::string& path, std::uint64_t panel = 0) {
  kolvek::Kobj ld = env(70, "Load", "Load_x");
  ld.add_filepath(path);
  if (panel) ld.mutable_panel_id()->set_value(panel);
  return s.handle(std::move(ld), false, true);
}

void save_refuses_what_load_would() {
  const std::string dir = tmpdir();
  const std::string file = dir + "/scene.klv";
  { std::ofstream(file) << "old"; }
  // Found the size of the scene's file, then one byte less is the limit of
  // both: the save is refused before anything is written.
  Scene big = make_scene();
  big.handle(env(1, "Text", std::string(300, 'x')), false, false);
  CHECK(!save_to(big, dir + "/fits.klv").error);
  struct stat st;
  CHECK(::stat((dir + "/fits.klv").c_str(), &st) == 0);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  Scene small(
      [](const std::string& m) { logs.push_back(m); }, size - 1);
  small.handle(env(1, "Text", std::string(300, 'x')), false, false);
  Outcome o = save_to(small, file);
  CHECK(o.error);
  CHECK_EQ(o.payload, "cannot save " + file + ": the scene takes " + std::to_string(size) +
                          " bytes, more than a scene file may hold (" + std::to_string(size - 1) +
                          ")");
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  CHECK_EQ(text, "old");
  CHECK(entries(dir) == (std::set<std::string>{"scene.klv", "fits.klv"}));
  // The same limit for a load.
  o = load_of(small, dir + "/fits.klv");
  CHECK_EQ(o.payload,
           "cannot load " + dir + "/fits.klv: file too large (" + std::to_string(size) + " bytes)");
  CHECK(!load_of(big, dir + "/fits.klv").error);
  remove_tree(dir);
}

void loads_refuse_what_holds_no_scene() {
  const std::string dir = tmpdir();
  Scene s = make_scene();
  s.handle(env(1, "Text", "t"), false, false);
  { std::ofstream(dir + "/empty.klv"); }
  CHECK(::mkfifo((dir + "/pipe.klv").c_str(), 0600) == 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir + "/empty.klv", "empty file"},
      {dir + "/pipe.klv", "not a regular file"},
      {"/proc/self/mem", "empty file"},
      {"/proc/self/environ", "empty file"},
  };
  for (const auto& [path, why] : cases) {
    const Outcome o = load_of(s, path);
    CHECK(o.error);
    CHECK_EQ(o.payload, "cannot load " + path + ": " + why);
  }
  // A kernel file whose size (a page) is not what it holds.
  const std::string sys = "/sys/devices/system/cpu/online";
  struct stat st;
  if (::stat(sys.c_str(), &st) == 0 && st.st_size == 4096) {
    std::ifstream in(sys, std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Outcome o = load_of(s, sys);
    CHECK_EQ(o.payload, "cannot load " + sys +
                            ": the file changed while it was read: its size said 4096 bytes, " +
                            std::to_string(held.size()) + " came");
  }
  CHECK_EQ(s.size(), 1u);
  remove_tree(dir);
}

void loads_list_each_object_once() {
  const std::string dir = tmpdir();
  const std::string file = dir + "/again.klvx";
  kolvek::Snapshot snap;
  *snap.add_kobj_pack() = env(9, "Text", "back");
  *snap.add_kobj_pack() = env(8, "Dial", "d");
  *snap.add_kobj_pack() = removal(9);
  *snap.add_kobj_pack() = env(9, "Mesh", "back");
  { std::ofstream(file, std::ios::binary) << snap.SerializeAsString(); }
  Scene s = make_scene();
  const Outcome o = load_of(s, file);
  kolvek::Kobj reply;
  CHECK(reply.ParseFromString(o.payload));
  CHECK_EQ(reply.table().names_size(), 2);
  CHECK_EQ(reply.table().names(0), "d");
  CHECK_EQ(reply.table().names(1), "back_1");
  CHECK_EQ(reply.table().types(1), "Mesh");
  CHECK_EQ(s.size(), 2u);
  for (std::uint64_t id : reply.table().ids()) CHECK(s.find(id) != nullptr);
  remove_tree(dir);
}

void clients_never_take_engine_ids() {
  const std::string dir = tmpdir();
  const std::string file = dir + "/panel.klvx";
  kolvek::Snapshot snap;
  *snap.add_kobj_pack() = env(1, "Panel", "p");
  { std::ofstream(file, std::ios::binary) << snap.SerializeAsString(); }
  Scene s = make_scene();
  kolvek::Kobj reply;
  CHECK(reply.ParseFromString(load_of(s, file).payload));
  const std::uint64_t own = reply.table().ids(0), free = own + 1000;
  CHECK(own >= kOwnIdsFrom);
  Outcome o = s.handle(env(free, "Text", "t"), false, true);
  CHECK(o.error);
  CHECK_EQ(o.payload, "Text t (id " + std::to_string(free) +
                          "): ids from 2^63 up are the engine's own (for the objects it loads), "
                          "and the scene holds no object of this one");
  o = s.handle(in_panel(env(5, "Text", "u"), free), false, true);
  CHECK(o.error);
  CHECK(o.payload.find("panel id " + std::to_string(free) + " is of the engine's own") !=
        std::string::npos);
  o = load_of(s, file, free);
  CHECK(o.error);
  CHECK_EQ(s.size(), 1u);
  // What the engine loaded the client may change, fill and remove.
  CHECK(!s.handle(in_panel(env(5, "Text", "u"), own), false, true).error);
  CHECK(!s.handle(env(own, "", "renamed"), false, true).error);
  CHECK(!s.handle(removal(free), false, true).error);
  CHECK_EQ(s.find(own)->env.name(), "renamed");
  CHECK(!s.handle(removal(own), false, true).error);
  CHECK_EQ(s.size(), 0u);
  remove_tree(dir);
}

void temporary_names_cannot_be_told() {
  const std::string dir = tmpdir();
  const std::string target = dir + "/scene.klv";
  // Every name of the old, counted kind is taken: none is used.
  for (int n = 0; n < 100; ++n)
    CHECK(::mkfifo((dir + "/" + temporary_name("scene.klv", ::getpid(), n)).c_str(), 0600) == 0);
  std::vector<std::string> used;
  for (int i = 0; i < 2; ++i) {
    std::string error;
    CHECK(write_file_atomically(
        target, "save",
        [&](int fd, std::string*) {
          char link[PATH_MAX] = {};
          const std::string self = "/proc/self/fd/" + std::to_string(fd);
          CHECK(::readlink(self.c_str(), link, sizeof link - 1) > 0);
          used.push_back(std::string(link).substr(dir.size() + 1));
          return ::write(fd, "x", 1) == 1;
        },
        &error));
  }
  CHECK_EQ(used.size(), 2u);
  CHECK(used[0] != used[1]);
  const std::string prefix = temporary_name("scene.klv", ::getpid(), 0).substr(0, 8 + 16 + 1);
  for (const auto& name : used) {
    CHECK_EQ(name.size(), prefix.size() + std::to_string(::getpid()).size() + 1 + 16 + 4);
    CHECK_EQ(name.compare(0, prefix.size(), prefix), 0);
  }
  CHECK_EQ(entries(dir).size(), 101u);
  remove_tree(dir);
}

void writes_past_the_file_size_limit() {
  // In a child: the limit and the ignored signal are the engine's, not
  // this test's.
  const std::string dir = tmpdir();
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Scene s([](const std::string&) {});
    s.handle(env(1, "Text", std::string(10000, 'x')), false, false);
    const std::string file = dir + "/scene.klv";
    const Outcome o = save_to(s, file);
    bool ok = o.error && o.payload == "cannot save " + file + ": File too large" &&
              entries(dir).empty();
    // The log: lines that do not fit are dropped and counted.
    const int fd = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    {
      ErrorLog log(fd);
      log.limit_repeats(false);  // every line goes for the file
      for (int i = 0; i < 2000; ++i) log.line(std::string(100, 'l'));
      ok = ok && log.dropped() > 0;
    }
    struct stat st;
    ok = ok && ::stat((dir + "/log").c_str(), &st) == 0 && st.st_size == 4096;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  CHECK(::waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  remove_tree(dir);
}

// A moved object sends its payload as it stands, again and again; the
// stored payload must still follow every change, and every member switch.
void payloads_sent_again_stay_merged() {
  Scene s = make_scene();
  const auto text = [](const char* str, float red, float green) {
    kolvek::Kobj e = env(20, "Text", "Text_1");
    if (str != nullptr) e.mutable_text()->set_str_text(str);
    if (red >= 0) {
      e.mutable_text()->mutable_color()->set_x(red);
      e.mutable_text()->mutable_color()->set_y(green);
    }
    return e;
  };
  const auto stored = [&s]() { return s.find(20)->env.text(); };
  s.handle(text("a", 1, 0), false, false);
  s.handle(text("a", 1, 0), false, false);
  CHECK_EQ(stored().str_text(), "a");
  s.handle(text(nullptr, 0, 1), false, false);  // the colour alone
  CHECK_EQ(stored().str_text(), "a");
  CHECK_EQ(stored().color().y(), 1.0f);
  s.handle(text("a", 1, 0), false, false);
  CHECK_EQ(stored().color().x(), 1.0f);
  CHECK_EQ(stored().color().y(), 0.0f);
  s.handle(text("b", -1, 0), false, false);
  s.handle(text("a", 1, 0), false, false);
  CHECK_EQ(stored().str_text(), "a");
  // Another member in between (sent emptied), then the text as it was.
  kolvek::Kobj n = env(20, "Numpy", "Text_1");
  n.mutable_numpy();
  s.handle(std::move(n), false, false);
  s.handle(text("a", 1, 0), false, false);
  CHECK(s.find(20)->env.has_text());
  CHECK_EQ(stored().str_text(), "a");
  CHECK_EQ(stored().color().x(), 1.0f);
  // A removed object comes back whole.
  kolvek::Kobj gone = env(20, "Text", "Text_1");
  gone.set_opcode(kolvek::REMOVE);
  s.handle(std::move(gone), false, false);
  s.handle(text("a", 1, 0), false, false);
  CHECK_EQ(stored().str_text(), "a");
}

// A load's tables keep every entry as they grow, find none they were
// not given, and one name's entry follows its text where it is kept.
void load_tables_grow_keeping_their_entries() {
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("name_" + std::to_string(i));
  NameSet set;
  IdMap ids;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (set.full()) set.reserve(2 * set.size() + 1);
    if (ids.full()) ids.reserve(2 * ids.size() + 1);
    set.insert(&names[i]);
    ids[(i + 1) * 1000003] = i + 1;
  }
  bool all = set.size() == names.size() && ids.size() == names.size();
  for (std::size_t i = 0; all && i < names.size(); ++i) {
    const std::uint64_t* id = ids.find((i + 1) * 1000003);
    all = set.contains(names[i]) && id != nullptr && *id == i + 1;
  }
  CHECK(all);
  CHECK(!set.contains("name_5000") && !set.contains("") && ids.find(7) == nullptr);
  // Moved elsewhere: found by the same text, through the new place.
  const std::string kept = names[17];
  set.repoint(&kept);
  names[17] = "changed";
  CHECK(set.contains("name_17") && !set.contains("changed"));
  // Removed within the file: its entry stays, holding 0.
  *ids.find(1000003) = 0;
  CHECK(ids.find(1000003) != nullptr && *ids.find(1000003) == 0);
}

int main() {
  objects_change_in_place();
  panels_and_removal();
  removal_takes_what_is_placed_inside();
  replies_and_stops();
  commands();
  form_answers();
  form_answer_order();
  log_text_stays_one_line();
  save_and_load();
  model_previews_merge();
  load_failures_and_assets();
  missing_files_and_dump();
  save_refuses_what_is_not_a_file();
  save_after_an_interrupted_one();
  loads_keep_names_apart();
  missing_file_lists_keep_their_order();
  small_updates_cost_no_more_for_a_long_missing_list();
  dump_shows_panel_names_short();
  save_refuses_what_load_would();
  loads_refuse_what_holds_no_scene();
  loads_list_each_object_once();
  clients_never_take_engine_ids();
  temporary_names_cannot_be_told();
  writes_past_the_file_size_limit();
  payloads_sent_again_stay_merged();
  load_tables_grow_keeping_their_entries();
  return check::finish("engine_scene");
}
