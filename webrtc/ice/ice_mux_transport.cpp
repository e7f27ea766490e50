// Full ICE (RFC 8445) for UDP host candidates on the loop's shared socket.
#include <openssl/rand.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "pkg/base/random.h"
#include "webrtc/ice/stun_message.h"
#include "webrtc/ice/transport_backend.h"
#include "webrtc/ice/udp_mux.h"

namespace ice::internal {

namespace {

using namespace std::chrono_literals;

// One new check per pacing interval (RFC 8445 Ta), retransmitted from the
// first RTO on, doubling, a few times (a lost check costs one RTO, not the
// whole pair).
constexpr base::Duration kPacing = 20ms;
// A check goes out at most 7 times. The waits after each sending are 100, 200, 400, 800, 1600,
// 1600 and 1600 ms, so an unanswered one fails its pair after about 6.3 seconds.
constexpr base::Duration kFirstRto = 100ms;
constexpr base::Duration kMaxRto = 1600ms;
constexpr int kMaxTransmits = 7;
// Controlling side: once a pair works, the best valid pair is nominated when
// no better pair is still being checked, or after this at the latest.
constexpr base::Duration kNominationWait = 500ms;

// Type preferences fill the top byte of a candidate priority, so a host candidate outranks a
// peer-reflexive one whatever the lower bits hold.
constexpr uint32_t kHostTypePreference = 126;
constexpr uint32_t kPrflxTypePreference = 110;

// ICE characters from the system's secure generator: the password keys the
// checks that prove a peer.
std::string RandomIceString(size_t n) {
  // Exactly 64 characters, so masking a random byte with 63 picks each of them equally often; a
  // set of another size would need a different reduction.
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(n, 'a');
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(base::RandomUint32());
  }
  for (size_t i = 0; i < n; i++) out[i] = kChars[bytes[i] & 63];
  return out;
}

// The pair priority of RFC 8445: the smaller priority dominates, and the last bit breaks the tie
// between mirrored pairs. With local 5 and remote 3 the controlling side gets (3 << 32) + 10 + 1
// and the controlled side, for the same two numbers, (3 << 32) + 10. The role decides which number
// is G, hence the recalculation in SwitchRole.
uint64_t PairPriority(bool controlling, uint32_t local, uint32_t remote) {
  const uint64_t g = controlling ? local : remote, d = controlling ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

CandidateInfo InfoOf(std::string_view type, const SocketAddress& a, uint32_t priority) {
  CandidateInfo info;
  info.type = std::string(type);
  info.protocol = "udp";
  info.ip = a.IpString();
  info.port = a.port;
  info.priority = priority;
  info.id = fmt::format("{}-udp-{}-{}", info.type, info.ip, info.port);
  return info;
}

// One agent's checks, selection and liveness. Datagrams come in through the mux callbacks, and
// Tick drives everything that depends on time; both run on the loop thread and share the lists
// below without a lock. Other threads read the atomics, or the fields guarded by mu. Pairs,
// transactions and the triggered queue refer to each other by index, which holds because locals,
// remotes and pairs are not erased from or reordered while the agent runs.
class MuxAgent final : public AgentCore, public UdpMuxSink, public std::enable_shared_from_this<MuxAgent> {
 public:
  struct Local {
    std::shared_ptr<UdpMux> mux;
    sdp::Candidate host;
    uint32_t priority = 0;
  };
  struct Remote {
    SocketAddress address;
    uint32_t priority = 0;
    std::string type;
    bool bound = false;          // in the mux's address table
    bool authenticated = false;  // sent us a check keyed with our password
  };
  // StartCheck moves a pair to kInProgress, a keyed answer to kSucceeded, and a timeout, an error
  // answer or an answer from the wrong address to kFailed. A request from the peer or a 487 puts
  // it back to kWaiting, and the nominating check takes a pair that succeeded through kInProgress
  // once more.
  enum class PairState { kWaiting, kInProgress, kSucceeded, kFailed };
  struct Pair {
    size_t local = 0, remote = 0;
    uint64_t priority = 0;
    PairState state = PairState::kWaiting;
    // True while the pair's index is in the triggered queue, which keeps it from being queued
    // twice.
    bool triggered = false;
    bool peer_nominated = false;  // a USE-CANDIDATE check of the peer's came on it
  };
  // A check awaiting its answer. The encoded message is kept, so a retransmission repeats the same
  // bytes and transaction id, and an answer to any of the copies matches.
  struct Transaction {
    stun::TransactionId id{};
    size_t pair = 0;
    base::TimePoint next{};
    base::Duration rto{};
    int sent = 0;
    bool use_candidate = false;
    bool keepalive = false;
    size_t size = 0;
    uint8_t msg[256];
  };

  MuxAgent(loop::MediaLoop& l, IceSettings s) : AgentCore(l, std::move(s)) {}

  // --- from the mux (loop thread) ---

  void OnMuxDatagram(UdpMux& mux, const SocketAddress& from, const uint8_t* data, size_t size) override {
    // The flag can be set while datagrams are still arriving, before Teardown has left the mux, so
    // each callback looks at it first.
    if (closed_flag.load(std::memory_order_relaxed)) return;
    // For anything that is not STUN, the selected address is compared first, which spares the
    // usual packet the search through remotes and pairs.
    if (!stun::LooksLikeStun(data, size)) {
      // Media and DTLS: from a remote that proved itself by a check.
      if (!(has_selected && from == selected_address) && !IsProvenRemote(from)) return;
      packets_received.fetch_add(1, std::memory_order_relaxed);
      bytes_received.fetch_add(size, std::memory_order_relaxed);
      HeardFromPeer();
      if (on_receive) on_receive(data, size);
      return;
    }
    stun::Message m;
    if (stun::Parse(data, size, m) != stun::ParseStatus::kOk) {
      stun_malformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    HandleStun(mux, from, m);
  }

  // A request the mux could not attribute to an agent by address. The integrity test comes before
  // HandleStun, so a request keyed for someone else is turned down without an error reply; a true
  // result claims it.
  bool OnMuxUnknownRequest(UdpMux& mux, const SocketAddress& from, const stun::Message& m) override {
    if (closed_flag.load(std::memory_order_relaxed)) return false;
    if (!m.CheckIntegrity(local_key)) return false;
    HandleStun(mux, from, m);
    return true;
  }

  // Anything from the peer. One that ends a disconnection brings the
  // disconnection limit back, nearer than the tick that is armed.
  void HeardFromPeer() {
    if (Heard()) ScheduleTick(NextTickDelay(loop.clock().Now()));
  }

  // --- STUN ---

  void HandleStun(UdpMux& mux, const SocketAddress& from, const stun::Message& m) {
    // Method 1 is Binding, the one method ICE checks use.
    if (m.method() != 1) {
      stun_malformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (m.IsRequest()) {
      HandleRequest(mux, from, m);
    } else if (m.IsIndication()) {
      // A keep-alive that needs no answer.
      if (IsKnownRemote(from)) {
        stun_heard.fetch_add(1, std::memory_order_relaxed);
        HeardFromPeer();
      }
    } else {
      HandleResponse(from, m);
    }
  }

  // Answers a request on the socket it came in on; error 0 means success and carries the sender's
  // address as we saw it. Pass sign as false as long as the request has not proved that it knows
  // our password. The fingerprint goes last because STUN requires it after the integrity
  // attribute.
  void Reply(UdpMux& mux, const SocketAddress& to, const stun::Message& req, int error, std::string_view reason,
             bool sign) {
    uint8_t buf[256];
    stun::Writer w(buf, sizeof(buf), error ? stun::kBindingError : stun::kBindingSuccess, req.transaction_id());
    if (error) {
      w.AddErrorCode(error, reason);
    } else {
      w.AddXorMappedAddress(to);
    }
    if (sign) w.AddIntegrity(local_key);
    w.AddFingerprint();
    if (size_t n = w.Finish(); n != 0) mux.SendTo(to, buf, n);
  }

  // Handles a peer's check in a fixed order: credentials, unknown attributes, role conflict,
  // answer, and only then the remote and pair lists. Nothing about the peer is recorded before the
  // integrity check has passed.
  void HandleRequest(UdpMux& mux, const SocketAddress& from, const stun::Message& m) {
    // RFC 8489 and 8445: a request without credentials is a bad request; one
    // that names another agent or fails integrity is unauthorized, answered
    // without integrity (we cannot key it).
    if (!m.username || m.integrity_at == 0) {
      Reply(mux, from, m, 400, "Bad Request", false);
      return;
    }
    // The username is the receiver's ufrag, a colon, then the sender's. Only the first half is
    // compared, so a check may arrive before we have the peer's credentials.
    std::string_view user = *m.username;
    const size_t colon = user.find(':');
    if (colon == std::string_view::npos || user.substr(0, colon) != ufrag || !m.CheckIntegrity(local_key)) {
      stun_malformed.fetch_add(1, std::memory_order_relaxed);
      Reply(mux, from, m, 401, "Unauthorized", false);
      return;
    }
    if (m.unknown_required) {
      Reply(mux, from, m, 420, "Unknown Attribute", true);
      return;
    }
    stun_heard.fetch_add(1, std::memory_order_relaxed);
    // Role conflict (RFC 8445 7.3.1.1): the larger tie-breaker controls.
    if (controlling() && m.ice_controlling) {
      // Example: both sides claim to control, ours with tie-breaker 9 and theirs with 4. We keep
      // the role and answer 487, which makes the peer switch; with the numbers exchanged we switch
      // and go on to handle the check.
      if (tie_breaker >= *m.ice_controlling) {
        Reply(mux, from, m, 487, "Role Conflict", true);
        return;
      }
      SwitchRole(IceRole::kControlled);
    } else if (!controlling() && m.ice_controlled) {
      if (tie_breaker >= *m.ice_controlled) {
        SwitchRole(IceRole::kControlling);
      } else {
        Reply(mux, from, m, 487, "Role Conflict", true);
        return;
      }
    }
    // Answered before the lists are touched, so the peer gets its success even when the remote
    // list is full or no pair can be made.
    Reply(mux, from, m, 0, {}, true);

    const size_t local = LocalOf(mux);
    size_t remote = FindRemote(from);
    if (remote == kNone) {
      // Peer-reflexive: an address its candidates did not announce.
      remote = AddRemote(from, m.priority.value_or(0), "prflx");
      if (remote == kNone) return;
    }
    // From here on media and DTLS from this address are accepted, even before a check of our own
    // has succeeded.
    remotes[remote].authenticated = true;
    HeardFromPeer();
    size_t pair = FindOrAddPair(local, remote);
    if (pair == kNone) return;
    Pair& p = pairs[pair];
    if (m.use_candidate && !controlling()) {
      // The controlling side nominates a pair it has seen work both ways
      // (its check was answered), so the pair is taken at once; the peer's
      // DTLS may follow right behind. A nominated check from a new address
      // (NAT rebinding) moves the selection there.
      p.peer_nominated = true;
      // Read before Select. A pair that already works needs no further check; one that does not is
      // selected all the same and still gets its triggered check below.
      const bool works = p.state == PairState::kSucceeded;
      Select(pair, true);
      if (works) return;
    }
    // Triggered check, unless one is on its way or the pair works.
    if (p.state == PairState::kWaiting || p.state == PairState::kFailed) {
      // A failed pair gets another chance, since the peer's check shows that packets do arrive
      // from that address.
      p.state = PairState::kWaiting;
      if (!p.triggered) {
        p.triggered = true;
        triggered.push_back(pair);
      }
      ScheduleTick(base::Duration::zero());
    }
  }

  // Matches an answer to its check by transaction id, then tests in turn the key, the source
  // address and the result. The transaction is removed only after the key has been verified.
  void HandleResponse(const SocketAddress& from, const stun::Message& m) {
    auto it = std::find_if(transactions.begin(), transactions.end(), [&](const Transaction& t) {
      return std::equal(t.id.begin(), t.id.end(), m.transaction);
    });
    if (it == transactions.end()) return;  // late or foreign: ignored
    // Only answers keyed with the peer's password count (a 401 is not keyed).
    if (!m.CheckIntegrity(remote_key)) {
      // The transaction stays in the list here, so a properly keyed answer to the same check can
      // still complete it.
      stun_malformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // A copy, because the erase on the next line invalidates the iterator and the rest of the
    // method still needs the values.
    Transaction t = *it;
    transactions.erase(it);
    stun_heard.fetch_add(1, std::memory_order_relaxed);
    Pair& p = pairs[t.pair];
    // Answers must come from where the check went (RFC 8445 7.2.5.2.1).
    if (!(remotes[p.remote].address == from)) {
      // A keep-alive does not decide a pair's state, neither here nor when it times out.
      if (!t.keepalive) p.state = PairState::kFailed;
      return;
    }
    HeardFromPeer();
    if (t.keepalive) return;
    if (m.IsError()) {
      if (m.error && m.error->code == 487) {
        // The peer holds the other role with the better claim.
        SwitchRole(controlling() ? IceRole::kControlled : IceRole::kControlling);
        p.state = PairState::kWaiting;
        if (!p.triggered) {
          p.triggered = true;
          triggered.push_back(t.pair);
        }
      } else {
        p.state = PairState::kFailed;
      }
      // Lets MaybeNominate try again; left set, the flag would block nomination for good.
      if (t.use_candidate) nominating = false;
      ScheduleTick(base::Duration::zero());
      return;
    }
    p.state = PairState::kSucceeded;
    // Starts the clock for kNominationWait; later successes leave it alone.
    if (!first_valid) first_valid = loop.clock().Now();
    // The controlling side settles on a pair when its USE-CANDIDATE check is answered, the
    // controlled side when the peer has nominated the pair. Until then the first pair that works
    // is selected provisionally, so data can flow before nomination.
    if (controlling()) {
      if (t.use_candidate) {
        Select(t.pair, true);
      } else if (!has_selected) {
        Select(t.pair, false);
      }
    } else if (p.peer_nominated) {
      Select(t.pair, true);
    } else if (!has_selected) {
      Select(t.pair, false);
    }
    ScheduleTick(base::Duration::zero());
  }

  // --- checks ---

  static constexpr size_t kNone = static_cast<size_t>(-1);

  bool controlling() const { return settings.role == IceRole::kControlling; }

  // Every pair priority is recalculated, because controlling and controlled priorities trade
  // places in the formula.
  void SwitchRole(IceRole role) {
    settings.role = role;
    for (auto& p : pairs) {
      p.priority = PairPriority(controlling(), locals[p.local].priority, remotes[p.remote].priority);
    }
  }

  // Falls back to the first local address when the mux is not one of ours, so the result can be
  // used as an index as long as locals is not empty.
  size_t LocalOf(const UdpMux& mux) const {
    for (size_t i = 0; i < locals.size(); i++) {
      if (locals[i].mux.get() == &mux) return i;
    }
    return 0;
  }

  size_t FindRemote(const SocketAddress& a) const {
    for (size_t i = 0; i < remotes.size(); i++) {
      if (remotes[i].address == a) return i;
    }
    return kNone;
  }

  bool IsKnownRemote(const SocketAddress& a) const { return FindRemote(a) != kNone; }

  // An address that answered our check or sent one keyed with our password.
  bool IsProvenRemote(const SocketAddress& a) const {
    const size_t r = FindRemote(a);
    if (r == kNone) return false;
    if (remotes[r].authenticated) return true;
    return std::any_of(pairs.begin(), pairs.end(),
                       [r](const Pair& p) { return p.remote == r && p.state == PairState::kSucceeded; });
  }

  // Adds a remote and pairs it with each local address of the same family: an IPv4 remote is not
  // paired with an IPv6 local. Returns its index, or kNone when 64 remotes are already held. It
  // does not look for duplicates, so callers go through FindRemote first.
  size_t AddRemote(const SocketAddress& a, uint32_t priority, std::string_view type) {
    // A bounded list: a peer cannot make the agent grow without end.
    if (remotes.size() >= 64) {
      remote_dropped.fetch_add(1, std::memory_order_relaxed);
      return kNone;
    }
    remotes.push_back({a, priority, std::string(type), false});
    const size_t r = remotes.size() - 1;
    for (size_t l = 0; l < locals.size(); l++) {
      if (locals[l].host.address.find(':') != std::string::npos ? a.family == AF_INET6 : a.family == AF_INET) {
        FindOrAddPair(l, r);
      }
    }
    return r;
  }

  // Returns the existing pair or makes a new one, so calling it twice for the same indices is
  // harmless. Without the binding, non-STUN packets from that address would not find this agent,
  // so a refused binding means no pair, and callers must expect kNone.
  size_t FindOrAddPair(size_t local, size_t remote) {
    for (size_t i = 0; i < pairs.size(); i++) {
      if (pairs[i].local == local && pairs[i].remote == remote) return i;
    }
    // The address must reach this agent through the socket.
    Remote& r = remotes[remote];
    if (!locals[local].mux->Bind(r.address, this)) return kNone;
    r.bound = true;
    Pair p;
    p.local = local;
    p.remote = remote;
    p.priority = PairPriority(controlling(), locals[local].priority, r.priority);
    pairs.push_back(p);
    // Pairs may be made before credentials or gathering are in place; in that case Tick makes this
    // same move to kChecking later.
    if (state.load() == IceConnectionState::kNew && CanCheck()) SetState(IceConnectionState::kChecking);
    ScheduleTick(base::Duration::zero());
    return pairs.size() - 1;
  }

  // Checks need the peer's password to be keyed, and our ufrag registered with the mux, which
  // Gather() does before it leaves kNew.
  bool CanCheck() const { return gathering.load() != IceGatheringState::kNew && !remote_pwd.empty(); }

  // Encodes a check into the transaction under a fresh random id and returns its size, 0 when it
  // could not be written. The username has the peer's ufrag first, the reverse of what
  // HandleRequest expects from the peer.
  size_t WriteCheck(Transaction& t, const Pair& p, bool use_candidate) {
    for (auto& b : t.id) b = static_cast<uint8_t>(base::RandomUint32());
    stun::Writer w(t.msg, sizeof(t.msg), stun::kBindingRequest, t.id);
    w.AddUsername(remote_ufrag, ufrag);
    // The priority a peer-reflexive candidate of our base would have.
    w.AddPriority((kPrflxTypePreference << 24) | (locals[p.local].priority & 0x00FFFFFFu));
    // The role attribute with our tie-breaker is what lets the peer notice a role conflict.
    // USE-CANDIDATE goes out only while we control, whatever the argument says.
    if (controlling()) {
      w.AddIceControlling(tie_breaker);
      if (use_candidate) w.AddUseCandidate();
    } else {
      w.AddIceControlled(tie_breaker);
    }
    w.AddIntegrity(remote_key);
    w.AddFingerprint();
    t.size = w.Finish();
    return t.size;
  }

  // Sends a first transmission and records it for Tick to repeat or time out. A message that
  // cannot be written is dropped here, leaving the pair's state as it was.
  void StartCheck(size_t pair, bool use_candidate, bool keepalive) {
    Transaction t;
    t.pair = pair;
    t.use_candidate = use_candidate;
    t.keepalive = keepalive;
    if (WriteCheck(t, pairs[pair], use_candidate) == 0) return;
    t.rto = kFirstRto;
    t.sent = 1;
    t.next = loop.clock().Now() + t.rto;
    if (!keepalive) pairs[pair].state = PairState::kInProgress;
    const Pair& p = pairs[pair];
    locals[p.local].mux->SendTo(remotes[p.remote].address, t.msg, t.size);
    if (keepalive) {
      keepalives_sent.fetch_add(1, std::memory_order_relaxed);
      // Not retransmitted (the next keep-alive follows); its answer is
      // awaited until then.
      t.sent = kMaxTransmits;
      t.next = loop.clock().Now() + std::max<base::Duration>(settings.keepalive_interval, kMaxRto);
    }
    // Old keep-alives whose answers never came go; the list stays short.
    if (transactions.size() >= 32) transactions.erase(transactions.begin());
    transactions.push_back(t);
  }

  // The single timer callback: it first settles the transactions that are due, then starts at most
  // one ordinary check, then looks at nomination, failure and liveness, and finally arms itself
  // for whatever comes next.
  void Tick() {
    // Must be cleared before anything schedules: ScheduleTick would otherwise compare against this
    // timer's past due time, find it early enough and arm nothing, and the agent would stop
    // ticking.
    tick_timer = 0;
    if (closed_flag.load()) return;
    const auto now = loop.clock().Now();
    // Retransmissions and timeouts.
    for (size_t i = 0; i < transactions.size();) {
      Transaction& t = transactions[i];
      if (t.next > now) {
        i++;
        continue;
      }
      if (t.sent >= kMaxTransmits) {
        if (!t.keepalive) {
          pairs[t.pair].state = PairState::kFailed;
          if (t.use_candidate) nominating = false;
        }
        transactions.erase(transactions.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      const Pair& p = pairs[t.pair];
      locals[p.local].mux->SendTo(remotes[p.remote].address, t.msg, t.size);
      t.sent++;
      t.rto = std::min(t.rto * 2, kMaxRto);
      t.next = now + t.rto;
      i++;
    }
    if (CanCheck()) {
      if (state.load() == IceConnectionState::kNew && !pairs.empty()) SetState(IceConnectionState::kChecking);
      // One new check per pacing interval: triggered ones first.
      if (now >= next_check) {
        // Queued pairs whose state changed since they were queued are passed over, for example one
        // that has succeeded meanwhile.
        size_t pick = kNone;
        while (!triggered.empty() && pick == kNone) {
          size_t c = triggered.front();
          triggered.pop_front();
          pairs[c].triggered = false;
          if (pairs[c].state == PairState::kWaiting) pick = c;
        }
        if (pick == kNone) {
          // With nothing triggered, the waiting pair of the highest priority goes next.
          for (size_t i = 0; i < pairs.size(); i++) {
            if (pairs[i].state == PairState::kWaiting && (pick == kNone || pairs[i].priority > pairs[pick].priority)) {
              pick = i;
            }
          }
        }
        if (pick != kNone) {
          StartCheck(pick, false, false);
          // Spaces the checks out: ten waiting pairs take at least nine intervals, 180 ms, to be
          // started. Nominations and keep-alives do not wait for this.
          next_check = now + kPacing;
        }
      }
      MaybeNominate(now);
      MaybeFail();
      Liveness(now);
    }
    ScheduleTick(NextTickDelay(now));
  }

  // Picks the best succeeded pair and nominates it with a USE-CANDIDATE check. If a pair of higher
  // priority is still waiting or in progress, it holds back until 500 ms after the first success;
  // a pending pair of lower priority does not delay it.
  void MaybeNominate(base::TimePoint now) {
    if (!controlling() || nominated || nominating || !first_valid) return;
    size_t best = kNone;
    uint64_t pending_best = 0;
    for (size_t i = 0; i < pairs.size(); i++) {
      const Pair& p = pairs[i];
      if (p.state == PairState::kSucceeded && (best == kNone || p.priority > pairs[best].priority)) best = i;
      if (p.state == PairState::kWaiting || p.state == PairState::kInProgress) {
        pending_best = std::max(pending_best, p.priority);
      }
    }
    if (best == kNone) return;
    if (pending_best > pairs[best].priority && now - *first_valid < kNominationWait) return;
    nominating = true;
    StartCheck(best, true, false);
  }

  // Failure is final only when the peer has no more candidates to announce; before that, a new
  // candidate could still bring a working pair. Having no pairs at all does not count as failure
  // here.
  void MaybeFail() {
    if (!remote_done || has_selected || pairs.empty() || !triggered.empty()) return;
    const bool all_failed =
        std::all_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.state == PairState::kFailed; });
    if (all_failed) SetState(IceConnectionState::kFailed);
  }

  bool ChecksPending() const {
    if (!triggered.empty()) return true;
    for (const auto& p : pairs) {
      if (p.state == PairState::kWaiting || p.state == PairState::kInProgress) return true;
    }
    for (const auto& t : transactions) {
      if (!t.keepalive) return true;
    }
    // Keeps the controlling side ticking until it has nominated, because the nomination wait ends
    // with time passing and not with a packet.
    return controlling() && first_valid && !nominated;
  }

  // Takes the nearest of three deadlines: liveness, the next paced check and the transactions.
  // With a keep-alive due in 5 s and a retransmission in 100 ms the result is 100 ms. Deadlines
  // already past count as 1 ms, and max() means that no timer is needed.
  base::Duration NextTickDelay(base::TimePoint now) const {
    // Liveness wakes the agent when a keep-alive or a silence limit is due,
    // not on a fixed beat: an idle connection ticks once per keep-alive.
    base::Duration d = base::Duration::max();
    if (ever_connected && has_selected) {
      const base::TimePoint due = NextLivenessDue();
      if (due != base::TimePoint::max()) d = std::max<base::Duration>(due - now, 1ms);
    }
    if (CanCheck() && ChecksPending()) d = std::min(d, std::max<base::Duration>(next_check - now, 1ms));
    for (const auto& t : transactions) d = std::min(d, std::max<base::Duration>(t.next - now, 1ms));
    return d;
  }

  // Keeps one timer, and the earlier time wins: with a tick armed in 10 ms a request for 20 ms
  // changes nothing, while a request for 0 replaces it. Asking too often is therefore harmless.
  void ScheduleTick(base::Duration delay) {
    if (closed_flag.load() || delay == base::Duration::max()) return;
    const auto due = loop.clock().Now() + delay;
    if (tick_timer != 0) {
      if (tick_due <= due) return;
      loop.Cancel(tick_timer);
    }
    tick_due = due;
    // A weak reference, so a pending timer does not keep a dropped agent alive.
    std::weak_ptr<MuxAgent> weak = weak_from_this();
    tick_timer = loop.PostDelayed(delay, [weak] {
      if (auto self = weak.lock()) self->Tick();
    });
  }

  // --- selection and liveness ---

  void Select(size_t pair, bool nominated_pair) {
    const Pair& p = pairs[pair];
    const Remote& r = remotes[p.remote];
    const Local& l = locals[p.local];
    if (!has_selected || selected_pair != pair) {
      has_selected = true;
      selected_pair = pair;
      selected_address = r.address;
      sockaddr_storage ss;
      const socklen_t len = r.address.ToSockaddr(ss);
      batch_out.SetDestination(l.mux->fd(), reinterpret_cast<const sockaddr*>(&ss), len);
      SelectedPairInfo info{"succeeded", InfoOf("host", l.mux->local_address(), l.priority),
                            InfoOf(r.type, r.address, r.priority)};
      // The info strings are built before the lock is taken, so senders on other threads are held
      // up only for the assignments.
      std::lock_guard lock(mu);
      selected = std::move(info);
      selected_to = r.address;
      selected_fd = l.mux->fd();
    }
    if (nominated_pair) nominated = true;
    nominating = false;
    Connected();
    if (nominated_pair) SetState(IceConnectionState::kCompleted);
  }

  void Connected() {
    if (!MarkConnected()) return;
    const auto now = loop.clock().Now();
    // Keep-alives are timed from the moment of connection, and the new deadline is armed right
    // away.
    last_keepalive = now;
    ScheduleTick(NextTickDelay(now));
  }

  void Liveness(base::TimePoint now) {
    if (!ever_connected || !has_selected) return;
    auto cur = state.load();
    if (cur == IceConnectionState::kFailed) return;
    // Sent as a keep-alive, so the selected pair keeps its state whether or not an answer comes.
    if (KeepaliveDue(now)) StartCheck(selected_pair, false, true);
    ApplySilence(now);
  }

  // --- gathering ---

  void FinishGathering() {
    if (auto callbacks = EndGathering()) {
      for (auto& cb : *callbacks) cb();
    }
  }

  // Runs on the loop, as the timer and the lists belong to it. The mux holds a plain pointer to
  // this agent, so the agent must be unregistered from each one before it can go away; released is
  // set last, when the callbacks are gone and nothing more will be delivered.
  void Teardown() {
    if (tick_timer != 0) loop.Cancel(tick_timer);
    tick_timer = 0;
    batch_out.SetDestination(-1, nullptr, 0);
    for (auto& l : locals) l.mux->Unregister(this);
    on_state = nullptr;
    on_candidate = nullptr;
    on_receive = nullptr;
    released.store(true);
  }

  // Fixed once made (ufrag and pwd are too).
  std::vector<Local> locals;
  stun::IntegrityKey local_key;
  uint64_t tie_breaker = base::RandomUint64();

  // Where the selected pair sends, for sends from other threads; under mu.
  SocketAddress selected_to;
  // -1 until a pair is selected; Send() treats that as a failure.
  int selected_fd = -1;

  // Owner loop only.
  stun::IntegrityKey remote_key;
  std::vector<Remote> remotes;
  std::vector<Pair> pairs;
  // Indices into pairs, in the order in which their checks are to go out.
  std::deque<size_t> triggered;
  std::vector<Transaction> transactions;
  bool has_selected = false;
  bool nominated = false;
  bool nominating = false;
  size_t selected_pair = 0;
  SocketAddress selected_address;
  std::optional<base::TimePoint> first_valid;
  // The earliest time for the next ordinary check; its initial value lets the first one go at
  // once.
  base::TimePoint next_check{};
  base::TimerId tick_timer = 0;
  base::TimePoint tick_due{};
};

// The handle given to the transport. It shares ownership of the agent, while timers and posted
// tasks hold weak references, so work that runs after the agent has gone does nothing.
class MuxBackend final : public TransportBackend {
 public:
  explicit MuxBackend(std::shared_ptr<MuxAgent> agent) : a_(std::move(agent)) {}
  ~MuxBackend() override { Close(); }

  void OnStateChange(IceTransport::StateCallback cb) override { a_->on_state = std::move(cb); }
  void OnLocalCandidate(IceTransport::CandidateCallback cb) override { a_->on_candidate = std::move(cb); }
  void OnReceive(IceTransport::ReceiveCallback cb) override { a_->on_receive = std::move(cb); }

  void OnGatheringComplete(std::function<void()> cb) override { a_->OnGatheringComplete(std::move(cb)); }

  void SetRole(IceRole role) override {
    if (a_->closed_flag.load() || a_->settings.role == role) return;
    a_->SwitchRole(role);
  }

  // Registers our ufrag with each mux, then reports the candidates from a posted task, so the
  // callbacks do not run inside this call. It can succeed once: the state leaves kNew before the
  // task is posted, and a second call gets an error.
  base::Error Gather() override {
    auto& a = *a_;
    if (a.closed_flag.load()) return base::Error::New("ice transport is closed");
    if (a.gathering.load() != IceGatheringState::kNew) return base::Error::New("ice gathering already started");
    for (auto& l : a.locals) {
      if (!l.mux->RegisterUfrag(a.ufrag, &a)) return base::Error::New("ice ufrag already in use on this loop");
    }
    std::vector<sdp::Candidate> added;
    for (const auto& l : a.locals) {
      added.push_back(l.host);
      for (const auto& ip : a.settings.nat_1to1_ips) {
        // An external address stands in only for a host address of its own family, so an IPv4
        // mapping adds nothing to an IPv6 host.
        if (IsIpv6(ip) == IsIpv6(l.host.address)) added.push_back(NatCandidate(l.host, ip));
      }
    }
    a.gathering.store(IceGatheringState::kGathering);
    // Nothing to wait for: the candidates and the end of gathering are
    // reported from a task, as a gathering agent would.
    std::weak_ptr<MuxAgent> weak = a_;
    a.loop.Post([weak, added = std::move(added)] {
      auto self = weak.lock();
      if (!self || self->closed_flag.load()) return;
      {
        // The lock is released before the callbacks run: one that calls LocalCandidates() would
        // otherwise deadlock on the same mutex.
        std::lock_guard lock(self->mu);
        self->local_candidates = added;
      }
      if (self->on_candidate) {
        for (const auto& c : added) self->on_candidate(c);
      }
      self->FinishGathering();
      // Credentials and remote candidates may have come in before gathering; this tick starts the
      // checks that were held back until now.
      self->ScheduleTick(base::Duration::zero());
    });
    return {};
  }

  std::string local_ufrag() const override { return a_->ufrag; }
  std::string local_pwd() const override { return a_->pwd; }
  std::vector<sdp::Candidate> LocalCandidates() const override {
    std::lock_guard lock(a_->mu);
    return a_->local_candidates;
  }

  // Stores the password both as text, which CanCheck looks at, and as the key that signs our
  // checks and verifies the answers. The tick starts checks for pairs that were already waiting.
  base::Error SetRemoteCredentials(std::string_view ufrag, std::string_view pwd) override {
    auto& a = *a_;
    if (a.closed_flag.load()) return base::Error::New("ice transport is closed");
    if (auto err = CheckRemoteCredentials(ufrag, pwd); err) return err;
    a.remote_ufrag = std::string(ufrag);
    a.remote_pwd = std::string(pwd);
    a.remote_key = stun::IntegrityKey(pwd);
    a.ScheduleTick(base::Duration::zero());
    return {};
  }

  // Candidates that are dropped or use mDNS names are counted and reported as success, so one
  // unusable candidate does not fail the caller. An address already known adds no second remote.
  base::Error AddRemoteCandidate(const sdp::Candidate& c) override {
    auto& a = *a_;
    if (a.closed_flag.load()) return base::Error::New("ice transport is closed");
    auto verdict = CheckRemoteCandidate(c, a.remote_ufrag);
    if (!verdict.ok()) return verdict.error();
    if (*verdict == RemoteCandidateUse::kDrop) {
      a.remote_dropped.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    if (*verdict == RemoteCandidateUse::kMdns) {
      a.remote_mdns.fetch_add(1, std::memory_order_relaxed);
      a.settings.log.Debugf("ice: remote mDNS candidate {} ignored", c.address);
      return {};
    }
    auto addr = SocketAddress::Parse(c.address, c.port);
    if (!addr) return base::Errorf("candidate address {:?} is not an IP address", c.address);
    // Every type is a UDP address our socket reaches directly.
    if (size_t r = a.FindRemote(*addr); r != MuxAgent::kNone) {
      // Learnt as peer-reflexive first: now it has its announced type.
      if (a.remotes[r].type == "prflx") a.remotes[r].type = c.type;
      return {};
    }
    a.AddRemote(*addr, c.priority, c.type);
    return {};
  }

  std::string_view remote_ufrag() const override { return a_->remote_ufrag; }

  // The tick gives MaybeFail a chance to run now: all pairs may have failed already, with nothing
  // else left to wake the agent.
  void SetRemoteEndOfCandidates() override {
    if (a_->closed_flag.load() || a_->remote_done) return;
    a_->remote_done = true;
    a_->ScheduleTick(base::Duration::zero());
  }

  bool Sendable() const { return a_->Sendable(); }

  // On the loop thread, packets that fit a slot are queued in the batch, so success means queued
  // and not yet sent. Other threads, and larger packets, go straight to the socket with the
  // destination copied under mu.
  base::Error Send(const uint8_t* data, size_t size) override {
    auto& a = *a_;
    if (!Sendable()) return ErrNotConnected;
    if (a.loop.IsCurrent() && a.batch_out.attached()) {
      if (size <= loop::UdpSendBatch::kSlotSize) {
        if (!a.batch_out.Queue(data, size)) {
          a.send_errors.fetch_add(1, std::memory_order_relaxed);
          return ErrSendFailed;
        }
        a.CountSent(size);
        return {};
      }
      // Larger than a batch slot: alone, after what was queued before it.
      a.batch_out.Flush();
    }
    SocketAddress to;
    int fd;
    {
      std::lock_guard lock(a.mu);
      to = a.selected_to;
      fd = a.selected_fd;
    }
    sockaddr_storage ss;
    const socklen_t len = to.ToSockaddr(ss);
    // MSG_DONTWAIT makes a full socket buffer an error rather than a stall of the calling thread.
    if (fd < 0 || len == 0 ||
        sendto(fd, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len) != static_cast<ssize_t>(size)) {
      a.send_errors.fetch_add(1, std::memory_order_relaxed);
      return ErrSendFailed;
    }
    a.CountSent(size);
    return {};
  }

  AgentCore& core() override { return *a_; }

  IceConnectionState state() const override { return a_->state.load(); }
  IceGatheringState gathering_state() const override { return a_->gathering.load(); }

  IceStats Stats() const override { return a_->Stats(); }

  bool released() const override { return a_->released.load(); }

  // The teardown leaves the mux's tables, on the loop.
  void Close() override { CloseOnLoop(a_); }

 private:
  std::shared_ptr<MuxAgent> a_;
};

}  // namespace

// Builds the agent with one host candidate for each gathered address and the mux that serves it.
// Any address whose socket cannot be opened fails the whole call.
base::Result<std::unique_ptr<TransportBackend>> NewMuxBackend(loop::MediaLoop& loop, IceSettings settings) {
  auto addresses = GatherAddresses(settings);
  if (!addresses.ok()) return addresses.error();
  auto agent = std::make_shared<MuxAgent>(loop, std::move(settings));
  // The settings argument has been moved from, so everything below reads the agent's copy.
  const IceSettings& s = agent->settings;
  agent->ufrag = RandomIceString(8);
  agent->pwd = RandomIceString(24);
  agent->local_key = stun::IntegrityKey(agent->pwd);
  for (size_t i = 0; i < addresses->size(); i++) {
    const std::string& ip = (*addresses)[i];
    UdpMux::Options o{ip, s.port_min, s.port_max, s.socket_receive_buffer, s.socket_send_buffer};
    auto mux = s.socket_per_agent ? UdpMux::OpenOwn(loop, o) : UdpMux::ForLoop(loop, o);
    if (!mux.ok()) return mux.error();
    MuxAgent::Local l;
    l.mux = *mux;
    // RFC 8445 5.1.2.1: the first address is preferred; component 1.
    const uint32_t local_preference = 65535 - static_cast<uint32_t>(std::min<size_t>(i, 65535));
    // The first address gives (126 << 24) | (65535 << 8) | 255 = 2130706431 and the second
    // 2130706175, so earlier addresses are preferred. The low byte is 256 minus the component
    // number 1.
    l.priority = (kHostTypePreference << 24) | (local_preference << 8) | 255;
    l.host.foundation = std::to_string(i + 1);
    l.host.component = 1;
    l.host.transport = "udp";
    l.host.priority = l.priority;
    // The address as announced: a link-local one without its zone.
    l.host.address = ip.substr(0, ip.find('%'));
    l.host.port = l.mux->local_address().port;
    l.host.type = "host";
    agent->locals.push_back(std::move(l));
  }
  return std::unique_ptr<TransportBackend>(new MuxBackend(std::move(agent)));
}

}  // namespace ice::internal
