// Differential fuzz of the frame reader, not built by default
// (-DKOLVEK_ENGINE_FUZZ=ON): random envelopes, damaged at random and fed
// in random steps, must come out of the reader as protobuf's own parse of
// the whole payload reads them; what the reader says a payload takes once
// parsed bounds what that parse takes, and bytes it finds to be no message
// the parser refuses too.
//
//   fuzz_frame RUNS [SEED]
#include <google/protobuf/stubs/logging.h>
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

using namespace kolvek_engine;

namespace {

std::mt19937_64 rng;

std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); }

std::string blob(std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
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
  switch (pick(5)) {
    case 0:
      for (std::size_t i = 1 + pick(3); i > 0; --i) e.mutable_numpy()->add_np_array(blob(size));
      break;
    case 1:
      e.mutable_onnx()->set_onnx_bytes(blob(size));
      e.mutable_onnx()->add_xai_dict()->set_node_name("x");
      break;
    case 2:
      if (!large) {
        for (std::size_t i = pick(50); i > 0; --i) e.mutable_chart()->add_metrics()->add_points_x(1);
        break;
      }
      // Series, 3-D points and old chart points: float arrays read into
      // their storage.
      switch (pick(3)) {
        case 0:
          for (std::size_t i = 1 + pick(3); i > 0; --i) {
            auto* m = e.mutable_chart()->add_metrics();
            if (pick(2)) m->set_label("s" + std::to_string(i));
            for (std::size_t k = size / 4; k > 0; --k) m->add_points_y(static_cast<float>(k));
            for (std::size_t k = pick(2) * pick(size / 4); k > 0; --k) m->add_points_x(0.5f);
            if (pick(2)) m->mutable_color()->set_random_color(true);
          }
          break;
        case 1:
          for (std::size_t k = size / 4; k > 0; --k) e.mutable_cubechart()->add_points_z(1.0f);
          e.mutable_cubechart()->set_wireframe(pick(2));
          break;
        default:
          for (std::size_t k = size / 4; k > 0; --k) e.mutable_oldchart()->add_points(2.0f);
      }
      break;
    case 3:
      e.mutable_text()->set_str_text(blob(pick(64)));
      break;
    default:
      break;
  }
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
  long parsed = 0, refused = 0;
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
    FrameReader reader(kDefaultMaxFrame, kolvek::Kobj::descriptor());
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
    const bool got_ok = frame.parse(&got);
    if (got_ok != ok ||
        (ok && !same.Compare(got, expected))) {
      std::fprintf(stderr, "run %ld: reader %d, parser %d\n", run, got_ok, ok);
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
  }
  std::printf("fuzz_frame: %ld runs, %ld parsed, %ld refused by both, no difference\n", runs,
              parsed, refused);
  return 0;
}
