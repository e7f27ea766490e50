// Drives every metric family through one scenario and prints the exposition, for
// check_exposition.py to read with the Prometheus client library's own parser.
//
//   exposition_driver unregistered   updates without RegisterMetrics
//   exposition_driver full           RegisterMetrics, then the whole scenario
//   exposition_driver loop_channels  a reader of the loops' queues installed

#include <cstdio>
#include <cstring>
#include <iostream>

#include "internal/pkg/metrics/metrics.h"

namespace {

// Updates the families directly, with no regard to whether they are registered, so both the
// unregistered and the full run can use it. What counts is the state left at the end, because the
// exposition is printed once, after the last call.
void Scenario() {
  // Users of an active event; an inactive event gets no series.
  metrics::IncUserInEvent(true, "ev1", "org");
  // Two increments and one decrement leave ev1 at 1.
  metrics::IncUserInEvent(true, "ev1", "org");
  metrics::DecUserInEvent(true, "ev1", "org");
  metrics::IncUserInEvent(false, "ev-inactive", "org");
  // A stopped event: deleted, then a late update with the cleared flag.
  metrics::IncUserInEvent(true, "ev-stopped", "org");
  // The delete has to come before the late decrement: only then does the cleared flag show that an
  // ended event's series is not created anew.
  metrics::DeleteAllUsersInEvent("ev-stopped", "org");
  metrics::DecUserInEvent(false, "ev-stopped", "org");

  // Both adds name the same label set. The delete below passes is_active_video as false, which is
  // a different label set, so the us1 series stays; us2 is added and deleted with equal labels and
  // leaves nothing.
  metrics::AddInterlinkInEvent("ev1", "us1", "sfu-a", "sfu-b", true, false);
  metrics::AddInterlinkInEvent("ev1", "us1", "sfu-a", "sfu-b", true, false);
  metrics::DeleteInterlinkInEvent("ev1", "us1", "sfu-a", "sfu-b", false, false);
  metrics::AddInterlinkInEvent("ev1", "us2", "sfu-a", "sfu-b", false, true);
  metrics::DeleteInterlinkInEvent("ev1", "us2", "sfu-a", "sfu-b", false, true);

  // A double quote, a backslash and a newline are the characters the text format escapes in label
  // values, so the parser must get this text back whole. The repeat lands on the same series.
  metrics::IncErrorsCount("ReceiveOffer", "bad \"sdp\" \\ line\nnext");
  metrics::IncErrorsCount("ReceiveOffer", "bad \"sdp\" \\ line\nnext");
  // The byte 0xff cannot occur in valid UTF-8, which the text format requires of label values.
  metrics::IncErrorsCount("Subscribe", "bad \xff byte");

  // Four observations, with a count of 4 and a sum of 20002.
  for (double v : {0.0, 1.0, 10000.0, 10001.0}) metrics::SetRequestTime("StartEvent", v);

  metrics::SetPacketLossPercent("ev1", "u1", "s1", "10.0.0.1", 2.5, "192.168.1.2");
  metrics::SetPacketLossPercent("ev1", "u2", "s2", "10.0.0.2", 7, "192.168.1.3");
  metrics::RemovePacketLossPercent("ev1", "u2", "s2", "10.0.0.2", "192.168.1.3");
  // Removes labels that were never set, which must leave the 2.5 of u1 alone.
  metrics::RemovePacketLossPercent("ev1", "nobody", "none", "0.0.0.0", "0.0.0.0");

  using Setter = void (*)(std::string_view, std::string_view, std::string_view, std::string_view, double);
  using Remover = void (*)(std::string_view, std::string_view, std::string_view, std::string_view);
  const std::pair<Setter, Remover> session_gauges[] = {
      {metrics::SetRoundTripTimeAudioMS, metrics::RemoveRoundTripTimeAudioMS},
      {metrics::SetJitterAudioMS, metrics::RemoveJitterAudioMS},
      {metrics::SetJitterCameraMS, metrics::RemoveJitterCameraMS},
      {metrics::SetJitterContentMS, metrics::RemoveJitterContentMS},
  };
  // Grows by 10 per pair, so the four families end at 10, 20, 30 and 40 in array order, and a
  // setter that wrote to another's family would show up as a wrong number.
  double value = 10;
  for (const auto& [set, remove] : session_gauges) {
    set("ev1", "u1", "s1", "10.0.0.1", 1);
    set("ev1", "u1", "s1", "10.0.0.1", value);  // overwrites
    set("ev1", "u2", "s2", "10.0.0.2", 99);
    remove("ev1", "u2", "s2", "10.0.0.2");
    value += 10;
  }

  // Ends at 2 for ev1: set to 0, three increments, one decrement, and a gated increment that
  // changes nothing.
  metrics::SetActiveMicrophonesCount("ev1", 0);
  for (int i = 0; i < 3; ++i) metrics::IncActiveMicrophonesCount(true, "ev1");
  metrics::DecActiveMicrophonesCount(true, "ev1");
  metrics::IncActiveMicrophonesCount(false, "ev1");
  metrics::DecActiveMicrophonesCount(false, "ev-inactive");
  metrics::SetActiveMicrophonesCount("ev-gone", 1);
  metrics::DeleteActiveMicrophonesCount("ev-gone");

  metrics::IncActiveCamerasCount(true, "ev1");
  metrics::IncActiveCamerasCount(false, "ev-inactive");
  // The setter is not gated: it acts even for a stopped event.
  metrics::DeleteActiveCamerasCount("ev-stopped");
  metrics::SetActiveCamerasCount("ev-stopped", 4);

  metrics::SetScreenSharingStatus(true, "ev1", 1);
  metrics::SetScreenSharingStatus(false, "ev-stopped", 1);
  metrics::SetScreenSharingStatus(true, "ev-gone", 1);
  metrics::DeleteScreenSharingStatus("ev-gone");

  metrics::PliBufferErrorCounts().Add({{"event_id", "ev1"}}).Set(3);
  metrics::PliBufferSendsCounts().Add({{"event_id", "ev1"}}).Set(5);

  metrics::IncPanicRecoveryCount("/sfu.Sfu/StartEvent", "runtime error: index out of range");
}

}  // namespace

// Only the exposition goes to standard output; messages go to standard error. The exit status is 2
// for a wrong argument and 1 when registration fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s unregistered|full|loop_channels\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "unregistered") == 0) {
    Scenario();
  } else if (std::strcmp(argv[1], "full") == 0) {
    if (auto err = metrics::RegisterMetrics()) {
      std::fprintf(stderr, "register: %s\n", err.message().c_str());
      return 1;
    }
    Scenario();
  } else if (std::strcmp(argv[1], "loop_channels") == 0) {
    // A lambda without captures converts to the plain function pointer the reader type asks for.
    // It must be installed before Exposition, which calls it during collection.
    metrics::SetLoopChannelReader([] { return metrics::LoopChannelMemory{123456, 7}; });
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
    return 2;
  }
  std::cout << metrics::Exposition();
  return 0;
}
