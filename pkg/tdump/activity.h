#pragma once

#include <chrono>

namespace tdump {

// Open dumps and running uploads of the whole process, so that shutdown can
// wait for the last buffers and objects to be written out before it exits.
class Activity {
 public:
  Activity();
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
  // Ends the activity before the object goes away; later calls do nothing.
  void Done();

 private:
  bool done_ = false;
};

// How many activities are open.
int OpenDumpActivities();

// Waits until no dump is open and no upload runs, or the timeout passed; true
// when everything finished.
bool WaitForDumps(std::chrono::milliseconds timeout);

}  // namespace tdump
