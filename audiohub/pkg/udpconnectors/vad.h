#pragma once

// The voice-activity exchange on the "vadDCH" pair of the "pc" link. This
// SFU has no voice-activity source of its own: it answers every request of
// the hub with an error and never asks.

#include <functional>
#include <memory>
#include <span>

#include "logger/logger.h"
#include "pkg/base/error.h"

namespace udpconnectors {

// What the exchange needs of a data channel.
class MessageChannel {
 public:
  using MessageHandler = std::function<void(std::span<const uint8_t> data, bool is_string)>;
  virtual ~MessageChannel() = default;
  // Sends one binary message.
  virtual base::Error Send(std::span<const uint8_t> data) = 0;
  // Each message that arrives, in order; text and binary alike.
  virtual void OnMessage(MessageHandler handler) = 0;
};

const base::Error& ErrNilOnVADRequest();       // "nil onVADRequest func"
const base::Error& ErrNoVADAnswersListener();  // "no vadAnswers listener"
const base::Error& ErrUnsupportedMessage();    // "unsupported message"

// Handles one message of the hub's "vadDCH". A "vad_request" is answered on
// `own` with the JSON-RPC error -1 "unsupported vad" and the request's id,
// after which the handler still reports "nil onVADRequest func"; a
// "vad_answer" reports "no vadAnswers listener"; anything else, text that is
// not JSON included, "unsupported message". A failed send is returned.
base::Error HandleVADMessage(std::span<const uint8_t> data, MessageChannel& own);

// Serves the hub's channel: every message goes to HandleVADMessage, and what
// it reports is logged as a warning (rate-limited: the hub drives it).
void ServeVADChannel(MessageChannel& fromHub, std::shared_ptr<MessageChannel> own, const logger::Logger& logger);

}  // namespace udpconnectors
