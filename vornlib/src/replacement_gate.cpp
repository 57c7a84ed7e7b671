#include "replacement_gate"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sys/replacement_calls"

namespace unique {
namespace replacement_gate {

namespace {

struct entry {
  bool used;
  const vorn::tree_dir* dir;
  std::string name;
};

struct state {
  std::mutex mutex;
  std::condition_variable drained;
  std::condition_variable forever;
  bool stopped = false;
  int inside = 0;
  std::vector<entry> entries;
};

// Never destroyed: the thread that takes the ending signals outlives main,
// and a signal that comes while the process exits still stops and cleans up
// through it.
state& gate = *new state;

}  // namespace

void enter() {
  std::unique_lock<std::mutex> lock(gate.mutex);
  while (gate.stopped) gate.forever.wait(lock);
  ++gate.inside;
}

void leave() {
  std::lock_guard<std::mutex> lock(gate.mutex);
  if (--gate.inside == 0 && gate.stopped) gate.drained.notify_all();
}

int add(const vorn::tree_dir& dir, const vorn::text& name) {
  std::lock_guard<std::mutex> lock(gate.mutex);
  // A free entry keeps its string's room: no allocation for each file.
  for (size_t i = 0; i < gate.entries.size(); ++i) {
    entry& e = gate.entries[i];
    if (!e.used) {
      e.used = true;
      e.dir = &dir;
      e.name.assign(name.buf, static_cast<size_t>(name.length));
      return static_cast<int>(i);
    }
  }
  gate.entries.push_back(entry{true, &dir, std::string(name.buf, static_cast<size_t>(name.length))});
  return static_cast<int>(gate.entries.size() - 1);
}

void drop(int& index) {
  if (index < 0) return;
  std::lock_guard<std::mutex> lock(gate.mutex);
  gate.entries[static_cast<size_t>(index)].used = false;
  index = -1;
}

void stopAndRemoveAll() {
  std::unique_lock<std::mutex> lock(gate.mutex);
  gate.stopped = true;
  while (gate.inside != 0) gate.drained.wait(lock);
  for (entry& e : gate.entries) {
    if (!e.used) continue;
    // The directory stays open while its replacement has a new file: the
    // replacement lets go of it only inside the gate, which stays shut.
    removeEntry(*e.dir, e.name.c_str());
    e.used = false;
  }
}

}  // namespace replacement_gate
}  // namespace unique
