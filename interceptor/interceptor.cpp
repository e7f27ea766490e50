/*
 * Folds the stages of one connection into a single interceptor. Each bind passes the writer or
 * reader through the stages in list order, so the stage bound last is the first one a call
 * reaches. Registry::Build makes the stages and gives the chain its scheduler, which lets
 * BindLocalStream put a thread check outermost. Errors from closing are collected and collapsed
 * into one base::Error that still matches its parts.
 */
#include "interceptor/interceptor.h"


namespace interceptor {

// Built on first use. Initialisation of a local static is thread-safe, which matters because the
// threads that ask for this error are off the loop.
const base::Error& ErrWriteOffLoop() {
  static const base::Error e = base::Error::New("write off the connection's loop");
  return e;
}

namespace {

// The outermost writer of a stream in a chain with a loop: one thread-local
// comparison per packet keeps writes from other threads out of the stages.
class LoopCheckedWriter final : public RTPWriter {
 public:
  LoopCheckedWriter(std::shared_ptr<RTPWriter> below, const base::Scheduler& loop,
                    std::shared_ptr<std::atomic<uint64_t>> refused)
      : below_(std::move(below)), loop_(loop), refused_(std::move(refused)) {}
  base::Result<size_t> Write(rtp::Header& header, std::span<const uint8_t> payload, Attributes& attributes) override {
    if (!loop_.IsCurrent()) {
      // Relaxed is enough: the counter orders no other data. Returning before below_ is called
      // leaves the header untouched.
      refused_->fetch_add(1, std::memory_order_relaxed);
      return ErrWriteOffLoop();
    }
    return below_->Write(header, payload, attributes);
  }

 private:
  const std::shared_ptr<RTPWriter> below_;
  // A plain reference, so the scheduler must outlive the last Write, even one made after the chain
  // has gone.
  const base::Scheduler& loop_;
  const std::shared_ptr<std::atomic<uint64_t>> refused_;
};

}  // namespace

std::shared_ptr<RTPWriter> Chain::BindLocalStream(const StreamInfo& info, std::shared_ptr<RTPWriter> writer) {
  // Stages A and B give B(A(writer)): a packet passes B, then A, then the given writer.
  for (const auto& i : interceptors_) writer = i->BindLocalStream(info, std::move(writer));
  if (loop_ == nullptr) return writer;
  return std::make_shared<LoopCheckedWriter>(std::move(writer), *loop_, off_loop_writes_);
}

std::shared_ptr<RTCPReader> Chain::BindRTCPReader(std::shared_ptr<RTCPReader> reader) {
  for (const auto& i : interceptors_) reader = i->BindRTCPReader(std::move(reader));
  return reader;
}

std::shared_ptr<RTCPWriter> Chain::BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) {
  for (const auto& i : interceptors_) writer = i->BindRTCPWriter(std::move(writer));
  return writer;
}

std::shared_ptr<RTPReader> Chain::BindRemoteStream(const StreamInfo& info, std::shared_ptr<RTPReader> reader) {
  for (const auto& i : interceptors_) reader = i->BindRemoteStream(info, std::move(reader));
  return reader;
}

void Chain::UnbindLocalStream(const StreamInfo& info) {
  for (const auto& i : interceptors_) i->UnbindLocalStream(info);
}

void Chain::UnbindRemoteStream(const StreamInfo& info) {
  for (const auto& i : interceptors_) i->UnbindRemoteStream(info);
}

base::Error Chain::Close() {
  std::vector<base::Error> errs;
  // Empty results are collected too; FlattenErrs drops them.
  for (const auto& i : interceptors_) errs.push_back(i->Close());
  return FlattenErrs(errs);
}

base::Result<std::shared_ptr<Interceptor>> Registry::Build(std::string_view id, base::Scheduler& scheduler) const {
  // This path has no chain and so no loop check on writes.
  if (factories_.empty()) return std::shared_ptr<Interceptor>(std::make_shared<NoOp>());
  std::vector<std::shared_ptr<Interceptor>> interceptors;
  interceptors.reserve(factories_.size());
  for (const auto& f : factories_) {
    auto i = f->NewInterceptor(id, scheduler);
    // The stages made so far are released without Close, so their destructors have to manage
    // alone.
    if (!i.ok()) return i.error();
    interceptors.push_back(std::move(*i));
  }
  return std::shared_ptr<Interceptor>(std::make_shared<Chain>(std::move(interceptors), &scheduler));
}

MultiError::MultiError(std::vector<base::Error> errors) : errors_(std::move(errors)) {}

std::string MultiError::Text() const {
  std::string text;
  bool first = true;
  for (const auto& e : errors_) {
    // Members without text add no blank line: "a", "" and "b" give two lines.
    if (!e || e.message().empty()) continue;
    if (!first) text += '\n';
    text += e.message();
    first = false;
  }
  // Reached for an empty list and also when no member has any text.
  if (first) return "multiError must contain multiple error but is empty";
  return text;
}

bool MultiError::Is(const base::Error& target) const {
  for (const auto& e : errors_) {
    if (e && e.Is(target)) return true;
  }
  return false;
}

base::Error MultiError::ToError() const { return base::Error::Join(Text(), errors_); }

base::Error FlattenErrs(const std::vector<base::Error>& errors) {
  std::vector<base::Error> kept;
  for (const auto& e : errors) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return {};
  return MultiError(std::move(kept)).ToError();
}

}  // namespace interceptor
