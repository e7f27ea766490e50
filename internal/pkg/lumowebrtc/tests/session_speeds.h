/*
 * Builds client speed tables from fixed numbers, so a test can predict the limits it gets. The
 * table by user count and the constant table carry the same "good" values, and the flag that picks
 * between them reaches the factory inside the codec preferences.
 */
#pragma once

// A participant's speed tables for the tests of the session's chain.

#include <cstdint>
#include <memory>

#include "configs/speeds.h"
#include "sfu/sfu.pb.h"

namespace lumowebrtc::testing {

inline configs::Qualities Q(int64_t no, int64_t low, int64_t medium, int64_t high) {
  return {utils::DataSize(no), utils::DataSize(low), utils::DataSize(medium), utils::DataSize(high)};
}

inline std::shared_ptr<configs::LumoSpeedsFromClient> Speeds(bool constant) {
  configs::SpeedsFromClient table;
  table.audio = utils::DataSize(64000);
  auto count = std::make_shared<configs::SpeedsFromClientDependUsersCount>();
  count->content.good = utils::DataSize(1500000);
  count->liveContent.good = utils::DataSize(2000000);
  table.dependUsersCountSpeeds = count;
  // The constant table's extra members must not count.
  auto constantTable = std::make_shared<configs::SpeedsFromClientConstant>();
  // Only the first slot repeats the other table's value. The small distinct numbers make a limit
  // taken from a wrong slot easy to spot.
  constantTable->content.good = Q(1500000, 111, 222, 333);
  constantTable->liveContent.good = Q(2000000, 444, 555, 666);
  table.constantSpeeds = constantTable;
  sfu::PrefferedCodecs codecs;
  codecs.set_isuseconstantspeeds(constant);
  return configs::NewLumoSpeedsFromClient(table, sfu::DEFAULT, sfu::DEFAULT, &codecs);
}

}  // namespace lumowebrtc::testing
