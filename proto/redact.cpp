/*
 * Turns a protobuf message into one line of log text by walking it through reflection, so no
 * message type needs code of its own. AppendMessage lists the present fields and hands each
 * element to AppendValue, which calls AppendMessage again for submessages; both append to one
 * shared string. Masking happens at the string case alone, by field name, so it holds at whatever
 * depth the recursion reaches.
 */
#include "proto/redact.h"

#include <fmt/format.h>

#include <iterator>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/strutil.h>

#include <array>
#include <string_view>
#include <vector>

#include "proto/enum_name.h"

namespace protoutil {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Fields that carry whole session descriptions (in their envelope) or ICE
// candidates, across the control, media-controller and audio-hub schemas.
constexpr std::array<std::string_view, 7> kBlobFields = {"Sdp",   "SdpOffer", "SdpAnswer", "SDP",
                                                         "Offer", "Answer",   "Candidates"};

bool IsSecret(const FieldDescriptor* f) { return f->name() == "credential"; }

// The type test comes first, so a submessage that happens to be called Offer is still printed
// field by field. Names must match exactly, including case.
bool IsBlob(const FieldDescriptor* f) {
  if (f->type() != FieldDescriptor::TYPE_STRING && f->type() != FieldDescriptor::TYPE_BYTES) return false;
  for (auto name : kBlobFields) {
    if (f->name() == name) return true;
  }
  return false;
}

void AppendMessage(const Message& m, std::string& out);

// Looks at the last character instead of keeping a "first field" flag, so it works across
// recursion: no space at the very start or right after an opening brace, one space otherwise.
void AppendSeparator(std::string& out) {
  if (!out.empty() && out.back() != '{' && out.back() != ' ') out.push_back(' ');
}

// For a singular field index is not used; the caller passes -1. Reflection has separate getters
// for singular and repeated fields, hence the choice on rep in each case.
void AppendValue(const Message& m, const Reflection* r, const FieldDescriptor* f, int index, std::string& out) {
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      out += google::protobuf::SimpleDtoa(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      out += google::protobuf::SimpleFtoa(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      out += EnumName(f->enum_type(), rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      // scratch is there for reflection to fill when the string is not stored as a plain
      // std::string, so it must live as long as s.
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      if (IsSecret(f)) {
        out += kRedactedMask;
      } else if (IsBlob(f)) {
        fmt::format_to(std::back_inserter(out), "<{} bytes>", s.size());
      } else {
        out += '"';
        // Escaping turns a newline or quote inside the value into a backslash sequence, which
        // keeps the output on one line.
        out += google::protobuf::CEscape(s);
        out += '"';
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      out += '{';
      AppendMessage(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), out);
      out += '}';
      break;
  }
}

void AppendMessage(const Message& m, std::string& out) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields gives only present fields, in field-number order, and reads
  // nothing through mutable accessors.
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    // Repeated fields print their name once per element, so two candidates give "Candidates: <13
    // bytes> Candidates: <13 bytes>".
    const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      AppendSeparator(out);
      out += f->name();
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) out += ':';
      out += ' ';
      AppendValue(m, r, f, f->is_repeated() ? i : -1, out);
    }
  }
  // Unknown fields have no name to check against the rules above, so only their number is shown,
  // never their content.
  if (const int unknown = r->GetUnknownFields(m).field_count(); unknown > 0) {
    AppendSeparator(out);
    fmt::format_to(std::back_inserter(out), "<{} unknown fields>", unknown);
  }
}

}  // namespace

std::string RedactedText(const Message& message) {
  std::string out;
  AppendMessage(message, out);
  return out;
}

}  // namespace protoutil
