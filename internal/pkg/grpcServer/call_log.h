#pragma once

// The per-call log line of the control handlers and the texts of the
// ReceiveOffer line. Messages are printed with the redacting printer, so no
// line carries a TURN or ICE-server credential or a whole SDP.

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "sfu/sfu.pb.h"

namespace grpcserver {

// One-line text of a message for a log line; "<nil>" for none.
std::string LogText(const google::protobuf::Message* message);

// A text of a log line that is made only when the line is written: a client
// that sends one refused request after another must not have every record
// of each formatted for lines the rate limit holds back. Either a text as it
// is or a function that makes it; the function is only referred to, so a
// LazyText lives no longer than the call it is passed to.
class LazyText {
 public:
  LazyText(std::string_view text) : text_(text) {}  // NOLINT: implicit by design
  LazyText(const std::string& text) : text_(text) {}  // NOLINT
  LazyText(const char* text) : text_(text) {}  // NOLINT
  template <typename F>
    requires std::is_invocable_r_v<std::string, const F&>
  LazyText(const F& make)  // NOLINT
      : make_(&make), call_([](const void* f) { return (*static_cast<const F*>(f))(); }) {}

  std::string Text() const { return call_ != nullptr ? call_(make_) : std::string(text_); }

 private:
  std::string_view text_;
  const void* make_ = nullptr;
  std::string (*call_)(const void*) = nullptr;
};

// After a call: at info level "Method '%v' success, request='%v',
// response='%v', time='%v' ms", or at warn level "Method '%v' error,err='%v',
// request='%v', response='%v', time='%v' ms", with the elapsed whole
// milliseconds since start. Error lines are Limited, keyed by method; the
// texts are made only for a line that is written.
void makeLoggerMsg(const logger::Logger& log, const base::Clock& clock, base::TimePoint start,
                   const grpc::Status& status, std::string_view method, const LazyText& request,
                   const LazyText& response);

// "[%s]{transceiverID=%s, sessionID=%s, direction=%s, type=%s} " per entry.
std::string printTranscievers(const google::protobuf::Map<std::string, sfu::Transceiver>& transceivers);

// The request of the ReceiveOffer line; the TURN credential is masked.
std::string printOfferRequest(const sfu::ReceiveOfferRequest& req);

// "AddedTransceivers='%v' "; the empty text for no response.
std::string printOfferResponse(const sfu::ReceiveOfferResponse* resp);

}  // namespace grpcserver

template <>
struct fmt::formatter<grpcserver::LazyText> : fmt::formatter<logger::detail::QuotedText> {
  template <typename Ctx>
  auto format(const grpcserver::LazyText& lazy, Ctx& ctx) const {
    const std::string text = lazy.Text();
    return fmt::formatter<logger::detail::QuotedText>::format(logger::detail::QuotedText{text}, ctx);
  }
};
