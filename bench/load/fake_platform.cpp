#include "bench/load/fake_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <vector>

#include "audiohub/audiohub.pb.h"

namespace load {
namespace {

// One unary call of any method: read the request, answer, finish.
class UnaryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(FakePlatform& platform, std::string method) : platform_(platform), method_(std::move(method)) {
    StartRead(&request_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return;
    }
    std::vector<grpc::Slice> slices;
    std::string request;
    if (request_.Dump(&slices).ok()) {
      for (const auto& s : slices) request.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    std::string reply = platform_.Answer(method_, request);
    grpc::Slice slice(reply);
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  FakePlatform& platform_;
  const std::string method_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

class Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakePlatform& platform) : platform_(platform) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new UnaryReactor(platform_, ctx->method());
  }

 private:
  FakePlatform& platform_;
};

std::string LastPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FakePlatform::FakePlatform(std::string hub_id) : hub_id_(std::move(hub_id)) {
  udp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (udp_fd_ < 0 || bind(udp_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (udp_fd_ >= 0) close(udp_fd_);
    udp_fd_ = -1;
    return;
  }
  udp_port_ = ntohs(addr.sin_port);
  drain_ = std::thread([this] { Drain(); });

  service_ = std::make_unique<Service>(*this);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port_);
  // The SFU keeps its links alive with pings; a fake must not turn them away.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_) grpc_port_ = 0;
}

FakePlatform::~FakePlatform() {
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  stopping_ = true;
  if (drain_.joinable()) drain_.join();
  if (udp_fd_ >= 0) close(udp_fd_);
}

uint64_t FakePlatform::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

std::string FakePlatform::Answer(const std::string& method_path, const std::string& /*request*/) {
  const std::string method = LastPart(method_path);
  {
    std::lock_guard lock(mu_);
    ++calls_[method];
  }
  if (method_path == "/proto.AudioHub/ConnectSFUDirect") {
    proto::ConnectSFUDirectResp r;
    r.set_audiohubudpport(static_cast<uint32_t>(udp_port_));
    return r.SerializeAsString();
  }
  if (method_path == "/proto.AudioHub/SetEventLiveState") {
    proto::SetEventLiveStateResp r;
    r.set_audiohubid(hub_id_);
    return r.SerializeAsString();
  }
  // Every other reply is read as an empty message of its type, which is what
  // zero bytes are.
  return {};
}

void FakePlatform::Drain() {
  std::vector<uint8_t> buf(2048);
  while (!stopping_.load()) {
    pollfd p{udp_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    while (recv(udp_fd_, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      audio_packets_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace load
