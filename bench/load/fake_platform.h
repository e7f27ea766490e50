#pragma once

// The platform's services that the SFU calls back, served in-process by the
// load tool: the media controller and an audio hub in "direct" mode, on one
// gRPC port (their method paths differ), and the hub's UDP socket, which
// takes the SFU's audio and counts it. Every call is answered at once, with
// an empty message unless the SFU reads the reply: ConnectSFUDirect gets the
// socket's port and SetEventLiveState names the hub the events were started
// with, so that no hub is ever reported dead.
//
// Like a real hub, it sends every attached speaker its mix: one Opus-sized
// packet every 20 ms on the speaker's mix SSRC (AttachSpeaker's
// MixedTrackSSRC), to the SFU address of the speaker's event
// (ConnectSFUDirect's SfuUDPAddress), until the speaker is detached or its
// event ends. So the SFU's cost per listener includes its audio.
//
// With AnswerPeerConnections, the hub speaks the "pc" mode as well:
// ConnectSFUPC is answered by a peer connection of the tool's own WebRTC
// layer that opens "rtpdchFromAnswerer" and "vadDCH" itself, counts the
// SFU's packets on "rtpdchFromOfferer" and sends the mixes on its own
// "rtpdchFromAnswerer" instead of UDP.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "loop/media_loop.h"
#include "webrtc/pc/peer_connection.h"

namespace grpc {
class Server;
class CallbackGenericService;
}  // namespace grpc

namespace load {

class ClientStack;

class FakePlatform {
 public:
  // Listens on 127.0.0.1 (ports chosen by the system); ok() tells.
  explicit FakePlatform(std::string hub_id);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Peer connections for "pc" mode on the stack's loops; the stack must
  // outlive this object. Before the server starts.
  void AnswerPeerConnections(ClientStack& stack);

  bool ok() const { return grpc_port_ > 0 && udp_fd_ >= 0; }
  int grpc_port() const { return grpc_port_; }
  const std::string& hub_id() const { return hub_id_; }

  // Calls of one method (the last part of its path), since start.
  uint64_t Calls(const std::string& method) const;
  // Datagrams the hub's socket received from the SFU.
  uint64_t AudioPackets() const { return audio_packets_.load(std::memory_order_relaxed); }
  // Mix packets the hub sent to the SFU, one per listener and 20 ms.
  uint64_t MixPacketsSent() const { return mix_sent_.load(std::memory_order_relaxed); }

  // The reply to one call; the request's bytes are not read but for the two
  // methods above.
  std::string Answer(const std::string& method_path, const std::string& request);

 private:
  void Drain();
  void SendMixes();
  void Learn(const std::string& method_path, const std::string& request);
  std::string AnswerPC(const std::string& request);
  void ClosePC(const std::string& event);  // under mu_

  const std::string hub_id_;
  int grpc_port_ = 0;
  int udp_fd_ = -1;
  int udp_port_ = 0;
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> calls_;
  // Under mu_: each event's SFU address ("ip:port") and its speakers' mix
  // SSRCs by speaker ID.
  std::map<std::string, std::string> sfu_address_;
  std::map<std::string, std::map<std::string, uint32_t>> speakers_;
  struct PcLink {
    std::shared_ptr<webrtc::PeerConnection> pc;
    std::shared_ptr<webrtc::DataChannel> mixes;
    loop::MediaLoop* loop = nullptr;
  };
  ClientStack* stack_ = nullptr;  // its loops run the hub's connections
  std::unique_ptr<webrtc::API> hub_api_;
  std::map<std::string, PcLink> pc_links_;  // by event
  std::atomic<uint64_t> audio_packets_{0};
  std::atomic<uint64_t> mix_sent_{0};
  std::atomic<bool> stopping_{false};
  std::thread drain_;
  std::thread mixer_;
};

}  // namespace load
