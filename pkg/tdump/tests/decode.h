#pragma once

#include <google/protobuf/io/coded_stream.h>

#include <vector>

#include "dump/message.pb.h"
#include "pkg/tdump/dumper.h"

namespace tdump::testing {

// Reads a dump the way its readers do: one varint length and one record after
// the other until the end. ok is false when the bytes do not frame up.
inline std::vector<dump::BinaryMessage> DecodeDump(const Bytes& data, bool* ok = nullptr) {
  std::vector<dump::BinaryMessage> out;
  google::protobuf::io::CodedInputStream in(data.data(), static_cast<int>(data.size()));
  bool good = true;
  while (in.BytesUntilLimit() != 0 && !in.ExpectAtEnd()) {
    uint32_t len = 0;
    if (!in.ReadVarint32(&len)) {
      good = false;
      break;
    }
    auto limit = in.PushLimit(static_cast<int>(len));
    dump::BinaryMessage msg;
    if (!msg.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
      good = false;
      break;
    }
    in.PopLimit(limit);
    out.push_back(std::move(msg));
  }
  if (ok) *ok = good;
  return out;
}

}  // namespace tdump::testing
