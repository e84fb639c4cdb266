// Differential fuzz of the frame reader: random envelopes, with fields
// given in wire types their declarations do not take, damaged at random and
// fed in random steps, must come out of the reader as protobuf's own parse
// of the whole payload reads them; what the reader says a payload takes
// once parsed bounds what that parse takes, and bytes it finds to be no
// message the parser refuses too.  One buffer pool serves every run, as the
// server's serves every connection: each large envelope leaves its storage
// there, and the frames of other objects after it are read into it.
//
// ctest runs it briefly; long runs are made by hand (in a build with
// sanitizers, for one):
//
//   fuzz_frame RUNS [SEED]
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "frame.h"
#include "kolvek/proto/kobj.pb.h"
#include "memory.h"
#include "pooled_reader.h"

using namespace kolvek_engine;
namespace pb = google::protobuf;

namespace {

std::mt19937_64 rng;

std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); }

std::string blob(std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The messages of `m`'s tree (maps left out), `m` first.
void messages_of(pb::Message* m, std::vector<pb::Message*>* out) {
  out->push_back(m);
  const pb::Reflection* r = m->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(*m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_map()) continue;
    if (!f->is_repeated()) {
      messages_of(r->MutableMessage(m, f), out);
      continue;
    }
    for (int i = 0, n = r->FieldSize(*m, f); i < n; ++i)
      messages_of(r->MutableRepeatedMessage(m, f, i), out);
  }
}

// A field of `m`'s type (any kind: a payload member, bytes, a float array,
// a series, ...), or numbered `number` when that is not 0, given in a wire
// type of its choosing, most often one its declaration does not take;
// written after `m`'s known fields.
void stray_field(pb::Message* m, int number = 0) {
  const pb::Descriptor* d = m->GetDescriptor();
  if (d->field_count() == 0) return;
  if (number == 0) number = d->field(static_cast<int>(pick(d->field_count())))->number();
  pb::UnknownFieldSet* u = m->GetReflection()->MutableUnknownFields(m);
  switch (pick(5)) {
    case 0: u->AddVarint(number, pick(2) ? pick(3) : rng()); break;
    case 1: u->AddFixed64(number, rng()); break;
    case 2: u->AddFixed32(number, static_cast<std::uint32_t>(rng())); break;
    case 3: u->AddGroup(number)->AddVarint(1, pick(300)); break;
    default:
      u->AddLengthDelimited(number,
                            blob(pick(3) ? pick(40) : FrameReader::kPieceFrom + pick(700000)));
  }
}

// A valid envelope, small or with fields past the reader's piece size.
std::string envelope() {
  kolvek::Kobj e;
  e.set_id(rng());
  e.set_type(pick(2) ? "Numpy" : "Onnx");
  e.set_name("n" + std::to_string(pick(1000)));
  if (pick(2)) (*e.mutable_transformation())["position"].set_x(1.5);
  for (std::size_t i = pick(3); i > 0; --i) e.add_filepath("/f" + std::to_string(i));
  const bool large = pick(3) == 0;
  const std::size_t size = large ? FrameReader::kPieceFrom + pick(300000) : pick(2000);
  // Often the payload member of the envelope before: what the pool keeps
  // of one object is parsed into for the next object's frame.
  static std::size_t last_kind = 0;
  static int last_member = 0;
  const std::size_t kind = pick(2) ? last_kind : pick(7);
  last_kind = kind;
  switch (kind) {
    case 0:
      for (std::size_t i = 1 + pick(3); i > 0; --i) e.mutable_numpy()->add_np_array(blob(size));
      break;
    case 1:
      e.mutable_onnx()->set_onnx_bytes(blob(size));
      e.mutable_onnx()->add_xai_dict()->set_node_name("x");
      break;
    case 2:
    case 3:
    case 4:
      if (!large) {
        for (std::size_t i = pick(50); i > 0; --i) e.mutable_chart()->add_metrics()->add_points_x(1);
        break;
      }
      // Series, 3-D points and old chart points: float arrays read into
      // their storage.
      if (kind == 2) {
        for (std::size_t i = 1 + pick(3); i > 0; --i) {
          auto* m = e.mutable_chart()->add_metrics();
          if (pick(2)) m->set_label("s" + std::to_string(i));
          for (std::size_t k = size / 4; k > 0; --k) m->add_points_y(static_cast<float>(k));
          for (std::size_t k = pick(2) * pick(size / 4); k > 0; --k) m->add_points_x(0.5f);
          if (pick(2)) m->mutable_color()->set_random_color(true);
        }
      } else if (kind == 3) {
        for (std::size_t k = size / 4; k > 0; --k) e.mutable_cubechart()->add_points_z(1.0f);
        e.mutable_cubechart()->set_wireframe(pick(2));
      } else {
        for (std::size_t k = size / 4; k > 0; --k) e.mutable_oldchart()->add_points(2.0f);
      }
      break;
    case 5:
      e.mutable_text()->set_str_text(blob(pick(64)));
      break;
    default:
      // No member, and maybe a large field nobody knows.
      if (large)
        e.GetReflection()->MutableUnknownFields(&e)->AddLengthDelimited(99, blob(size + pick(700000)));
      break;
  }
  if (pick(3) == 0) {
    std::vector<pb::Message*> in;
    messages_of(&e, &in);
    for (std::size_t i = 1 + pick(3); i > 0; --i) stray_field(in[pick(in.size())]);
    // The member of the envelope before, which the pool may keep.
    if (last_member != 0 && pick(2)) stray_field(&e, last_member);
  }
  if (e.data_case() != kolvek::Kobj::DATA_NOT_SET) last_member = static_cast<int>(e.data_case());
  std::string s = e.SerializeAsString();
  if (pick(4) == 0) s += e.SerializeAsString().substr(0, pick(s.size()));  // fields again
  return s;
}

void damage(std::string* p) {
  for (std::size_t edits = pick(4); edits > 0 && !p->empty(); --edits) {
    const std::size_t at = pick(p->size());
    switch (pick(5)) {
      case 0: (*p)[at] = static_cast<char>(rng()); break;
      case 1: p->erase(at, 1 + pick(8)); break;
      case 2: p->insert(at, blob(1 + pick(6))); break;
      case 3: p->resize(at); break;
      default: p->insert(at, p->substr(at, 1 + pick(16))); break;
    }
  }
}

// Keeps the payload that showed a difference, for a test to take up.
void keep(const std::string& payload) {
  if (std::FILE* f = std::fopen("fuzz_frame.fail", "wb")) {
    std::fwrite(payload.data(), 1, payload.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "the payload is in fuzz_frame.fail\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_frame RUNS [SEED]\n");
    return 2;
  }
  const long runs = std::atol(argv[1]);
  rng.seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  google::protobuf::SetLogHandler(nullptr);
  // A damaged float may read as NaN: the same NaN both ways is no
  // difference.
  google::protobuf::util::DefaultFieldComparator floats;
  floats.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer same;
  same.set_field_comparator(&floats);
  long parsed = 0, refused = 0, seeded = 0;
  testing::PooledReader pooled;
  for (long run = 0; run < runs; ++run) {
    std::string payload = envelope();
    if (pick(3)) damage(&payload);
    kolvek::Kobj expected;
    const bool ok = expected.ParseFromString(payload);
    bool whole = false;
    const std::uint64_t cost = parse_cost(payload, kolvek::Kobj::descriptor(), nullptr, &whole);
    if (!whole && ok) {
      std::fprintf(stderr, "run %ld: the walk found no message where the parser took one\n", run);
      keep(payload);
      return 1;
    }
    if (ok && cost < expected.SpaceUsedLong()) {
      std::fprintf(stderr, "run %ld: counted %llu, parsed %zu\n", run,
                   static_cast<unsigned long long>(cost), expected.SpaceUsedLong());
      keep(payload);
      return 1;
    }
    // Through the reader, in random steps.
    const std::string stream = encode_frame(0, payload);
    FrameReader& reader = pooled.reader;
    const std::size_t step = 1 + pick(pick(2) ? 64 : 400000);
    std::size_t pos = 0;
    Frame frame;
    FrameReader::Status st = FrameReader::Status::kNeedMore;
    while (st == FrameReader::Status::kNeedMore && pos < stream.size()) {
      std::size_t room = 0;
      char* p = reader.read_target(&room);
      const std::size_t n = std::min({room, step, stream.size() - pos});
      std::memcpy(p, stream.data() + pos, n);
      reader.commit(n);
      pos += n;
      st = reader.next(&frame);
      if (st == FrameReader::Status::kNeedMore) reader.release_idle();
    }
    if (st != FrameReader::Status::kFrame) {
      std::fprintf(stderr, "run %ld: no frame (status %d)\n", run, static_cast<int>(st));
      keep(payload);
      return 1;
    }
    const std::uint64_t frame_cost = frame.parse_cost(kolvek::Kobj::descriptor());
    kolvek::Kobj got;
    const bool got_ok = pooled.parse(frame, &got);
    seeded += pooled.seeded;
    if (got_ok != ok ||
        (ok && !same.Compare(got, expected))) {
      std::fprintf(stderr, "run %ld: reader %d, parser %d\n", run, got_ok, ok);
      keep(payload);
      return 1;
    }
    if (ok && !pooled.seeded && frame_cost < got.SpaceUsedLong()) {
      std::fprintf(stderr, "run %ld: frame counted %llu, read %zu\n", run,
                   static_cast<unsigned long long>(frame_cost), got.SpaceUsedLong());
      keep(payload);
      return 1;
    }
    if (ok && frame_cost < expected.SpaceUsedLong()) {
      std::fprintf(stderr, "run %ld: frame counted %llu, parsed %zu\n", run,
                   static_cast<unsigned long long>(frame_cost), expected.SpaceUsedLong());
      keep(payload);
      return 1;
    }
    (ok ? parsed : refused)++;
    // What the scene would replace of the object, kept for the frames after.
    if (ok && frame.size() >= BufferPool::kFrom && got.id() != 0) pooled.leave(got.id(), &got, frame);
    if (pick(50) == 0) pooled.pool.clear();
  }
  std::printf("fuzz_frame: %ld runs, %ld parsed (%ld into a kept member), %ld refused by both, "
              "no difference\n",
              runs, parsed, seeded, refused);
  return 0;
}
