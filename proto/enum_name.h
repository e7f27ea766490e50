#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace protoutil {

// The schema name of an enum value, or its decimal text when the schema does
// not name it. Peers may send any 32-bit number in an enum field and decoding
// keeps it, so code that renders or dispatches on such values must go through
// this (or a switch with a default branch), never index a table by them.
inline std::string EnumName(const google::protobuf::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const auto* value = type->FindValueByNumber(number)) return value->name();
  }
  return std::to_string(number);
}

template <typename E>
requires std::is_enum_v<E> && google::protobuf::is_proto_enum<E>::value std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace protoutil
