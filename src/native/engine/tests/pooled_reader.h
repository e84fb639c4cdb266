// A frame reader with a buffer pool, used as the server uses them: a large
// envelope leaves the storage it held in the pool (its arrays, its payload
// member, the pieces its frame was read into), and the next large frames,
// whatever object they are for, are read into that storage and parsed into
// the kept member.
#pragma once

#include <cstdint>

#include <google/protobuf/descriptor.h>

#include "frame.h"
#include "kolvek/proto/kobj.pb.h"
#include "memory.h"

namespace kolvek_engine::testing {

struct PooledReader {
  BufferPool pool;
  FrameReader reader{kDefaultMaxFrame, kolvek::Kobj::descriptor(), nullptr, &pool};
  bool seeded = false;  // the last parse was into the kept member

  // Parses `frame` into `env`, into the member the pool keeps when the
  // frame is large enough to be given one and sets that member.
  bool parse(Frame& frame, kolvek::Kobj* env) {
    int field = 0;
    std::uint64_t bytes = 0;
    google::protobuf::Message* seed =
        frame.size() >= BufferPool::kFrom ? pool.take_message(frame.size(), &field, &bytes)
                                          : nullptr;
    if (seed != nullptr && !frame.sets_field(field)) {
      delete seed;
      seed = nullptr;
    }
    seeded = seed != nullptr;
    return frame.parse(env, seed, field);
  }

  // Leaves what `env` (parsed from `frame`) holds in the pool for object
  // `owner`, as the scene leaves the envelope a newer one replaced.
  void leave(std::uint64_t owner, kolvek::Kobj* env, Frame& frame) {
    const auto now = BufferPool::Clock::now();
    pool.keep(owner, env, now);
    if (env->data_case() != kolvek::Kobj::DATA_NOT_SET) {
      const int field = static_cast<int>(env->data_case());
      google::protobuf::Message* member = env->GetReflection()->ReleaseMessage(
          env, kolvek::Kobj::descriptor()->FindFieldByNumber(field));
      // Kept when what it still holds is worth keeping.
      const std::uint64_t bytes = heap_object(*member) + heap_bytes_excluding_self(*member);
      if (bytes >= BufferPool::kFrom)
        pool.keep_message(owner, member, field, bytes, now);
      else
        delete member;
    }
    frame.lend(&pool, owner, now);
  }
};

}  // namespace kolvek_engine::testing
