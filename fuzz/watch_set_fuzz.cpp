// Fuzz target for the watch set's maps: any sequence of records, renames of a
// tree, removals, look-ups and forgets keeps them in step with a reference
// model: no path left behind that no descriptor reports under, no descriptor
// the kernel still holds lost, a removal ending only the watch its path names.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "watcher/watch_set.h"

namespace {

using tend::fuzzCheck;

// What the kernel and the set should agree on: the path each live descriptor
// reports under, and the descriptor each path was last recorded with.
struct Model {
  std::map<int, std::string> live;
  std::map<std::string, int> lastRecorded;

  void record(const std::string& path, int wd) {
    live[wd] = path;
    lastRecorded[path] = wd;
  }
  // The descriptor a removal at `path` ends: the one last recorded under it,
  // when it still reports under it.
  std::optional<int> owner(const std::string& path) const {
    auto it = lastRecorded.find(path);
    if (it == lastRecorded.end()) return std::nullopt;
    auto w = live.find(it->second);
    if (w == live.end() || w->second != path) return std::nullopt;
    return it->second;
  }
};

// One to three components out of a, b, c, d: few enough that paths meet.
std::string pathOf(std::uint8_t b) {
  std::string p;
  const int depth = 1 + (b & 3) % 3;
  b >>= 2;
  for (int i = 0; i < depth; ++i, b >>= 2) {
    if (i) p += '/';
    p += static_cast<char>('a' + (b & 3));
  }
  return p;
}

int wdOf(std::uint8_t b) { return 1 + b % 8; }

bool under(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

void checkInStep(const tend::WatchMap& m, const Model& model) {
  for (const auto& [path, wd] : m.wdOfPath) {
    const tend::Watch* w = m.find(wd);
    fuzzCheck(w != nullptr && w->path == path, "every path in the set is the one its descriptor reports under");
    fuzzCheck(path.data() == w->path.data(), "every key is a view of its own descriptor's path");
  }
  std::map<int, std::string> live;
  for (const auto& [wd, w] : m.watchOfWd) live[wd] = w.path;
  fuzzCheck(live == model.live, "the set holds every live descriptor with its path, and nothing else");
  std::size_t owned = 0;
  for (const auto& [path, wd] : model.lastRecorded) {
    if (const auto w = model.owner(path)) {
      ++owned;
      auto it = m.wdOfPath.find(path);
      fuzzCheck(it != m.wdOfPath.end() && it->second == *w, "a path names the descriptor last recorded under it");
    }
  }
  fuzzCheck(m.wdOfPath.size() == owned, "no path is kept whose descriptor has moved on or gone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tend::WatchMap m;
  Model model;
  std::size_t i = 0;
  while (i + 1 < size) {
    const std::uint8_t op = data[i] % 5;
    const std::uint8_t arg = data[i + 1];
    i += 2;
    switch (op) {
      case 0: {  // the kernel returns a descriptor for a path added
        if (i >= size) return 0;
        const std::string path = pathOf(arg);
        const int wd = wdOf(data[i++]);
        m.record(path, wd, {});
        model.record(path, wd);
        break;
      }
      case 1: {  // IN_DELETE_SELF: the kernel ended the watch itself
        const int wd = wdOf(arg);
        m.forget(wd);
        model.live.erase(wd);
        break;
      }
      case 2: {  // a removal event at a path
        const std::string path = pathOf(arg);
        const std::optional<int> want = model.owner(path);
        fuzzCheck(m.remove(path) == want, "a removal ends the watch its path names, and no other");
        if (want) model.live.erase(*want);
        break;
      }
      case 3: {  // a directory renamed within the tree, and the walk that adds it again
        if (i >= size) return 0;
        const std::string from = pathOf(arg), to = pathOf(data[i++]);
        if (under(to, from)) break;  // no directory moves below itself
        std::vector<std::pair<std::string, int>> moved;
        for (const auto& [wd, path] : model.live)
          if (under(path, from)) moved.emplace_back(to + path.substr(from.size()), wd);
        for (const auto& [path, wd] : moved) {
          m.record(path, wd, {});
          model.record(path, wd);
        }
        break;
      }
      default: {  // a record's look-up at its turn
        const int wd = wdOf(arg);
        auto want = model.live.find(wd);
        const tend::Watch* got = m.find(wd);
        fuzzCheck((want == model.live.end()) == (got == nullptr) && (got == nullptr || got->path == want->second),
                  "a look-up finds the path the descriptor reports under");
        break;
      }
    }
    checkInStep(m, model);
  }
  return 0;
}
