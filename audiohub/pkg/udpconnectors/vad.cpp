#include "audiohub/pkg/udpconnectors/vad.h"

#include <array>
#include <atomic>
#include <bit>
#include <nlohmann/json.hpp>
#include <string>

namespace udpconnectors {

const base::Error& ErrNilOnVADRequest() {
  static const base::Error e = base::Error::New("nil onVADRequest func");
  return e;
}

const base::Error& ErrNoVADAnswersListener() {
  static const base::Error e = base::Error::New("no vadAnswers listener");
  return e;
}

const base::Error& ErrUnsupportedMessage() {
  static const base::Error e = base::Error::New("unsupported message");
  return e;
}

namespace {

using Json = nlohmann::ordered_json;

// The reply to a request: members without value are left out, so a request
// without id gets a reply without id. An id that JSON-RPC does not allow (an
// object, a list, a boolean) cannot be echoed: the reply is then an empty
// message, which is what the hub has always been sent for it.
std::string VADErrorReply(const Json& request) {
  Json reply;
  reply["jsonrpc"] = "2.0";
  reply["error"] = Json{{"code", -1}, {"message", "unsupported vad"}};
  auto id = request.find("id");
  if (id != request.end() && !id->is_null()) {
    if (!id->is_number() && !id->is_string()) return {};
    reply["id"] = *id;
  }
  return reply.dump();
}

}  // namespace

base::Error HandleVADMessage(std::span<const uint8_t> data, MessageChannel& own) {
  // Not JSON, a batch, or no string method: a message without a method.
  Json msg = Json::parse(data.begin(), data.end(), nullptr, false);
  std::string method;
  if (msg.is_object()) {
    auto m = msg.find("method");
    if (m != msg.end() && m->is_string()) method = m->get<std::string>();
  }
  if (method == "vad_request") {
    const std::string reply = VADErrorReply(msg);
    if (auto err = own.Send({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()})) return err;
    return ErrNilOnVADRequest();
  }
  if (method == "vad_answer") return ErrNoVADAnswersListener();
  return ErrUnsupportedMessage();
}

void ServeVADChannel(MessageChannel& fromHub, std::shared_ptr<MessageChannel> own, const logger::Logger& logger) {
  // One count per kind of report, so that one kind flooding in does not
  // hide the first of another.
  auto reported = std::make_shared<std::array<std::atomic<uint64_t>, 4>>();
  fromHub.OnMessage([own = std::move(own), logger, reported](std::span<const uint8_t> data, bool) {
    base::Error err = HandleVADMessage(data, *own);
    if (!err) return;
    const size_t kind = err.Is(ErrNilOnVADRequest())        ? 0
                        : err.Is(ErrNoVADAnswersListener()) ? 1
                        : err.Is(ErrUnsupportedMessage())   ? 2
                                                            : 3;
    const uint64_t n = (*reported)[kind].fetch_add(1, std::memory_order_relaxed) + 1;
    if (std::has_single_bit(n)) logger.Warnw(err.message(), "reported", n);
  });
}

}  // namespace udpconnectors
