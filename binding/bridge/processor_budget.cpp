/*
 * Caps the processors the process is allowed by the CPU quotas found in its cgroup files. The
 * process's own path is looked up for each of the two hierarchies, then every level from there to
 * the root is read and the smallest quota wins. A file that can't be opened counts as no quota, so
 * where there are none the allowed count stands alone.
 */
#include "binding/bridge/processor_budget.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "binding/bridge/processor_quota.hpp"
#include "binding/bridge/worker_pool.hpp"

namespace kesta::binding {

namespace {

std::optional<std::string> read_file(std::string const& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process's cgroup path under a hierarchy: "0::/a/b" for the unified
// one, "N:cpu,cpuacct:/a/b" for the older cpu controller.
std::optional<std::string> cgroup_path(std::string_view controller) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    std::size_t const first = line.find(':');
    std::size_t const second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string_view const names = std::string_view(line).substr(first + 1, second - first - 1);
    // Commas around both sides make the match whole-name: "cpu" is found in "cpu,cpuacct" but not
    // in "cpuset".
    bool const wanted = controller.empty() ? names.empty()
                                           : ("," + std::string(names) + ",").find("," + std::string(controller) + ",") !=
                                                 std::string::npos;
    if (wanted) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The tightest quota on the way from the process's cgroup up to the root.
std::optional<unsigned> quota_processors() {
  std::optional<unsigned> tightest;
  auto const tighten = [&](std::optional<unsigned> q) {
    if (q) tightest = tightest ? std::min(*tightest, *q) : *q;
  };
  for (auto [controller, root] : {std::pair{std::string_view(), std::string("/sys/fs/cgroup")},
                                  std::pair{std::string_view("cpu"), std::string("/sys/fs/cgroup/cpu")}}) {
    std::optional<std::string> path = cgroup_path(controller);
    // The leading slash is also what lets the walk below end: rfind always finds one until dir is
    // empty.
    if (!path || path->empty() || path->front() != '/') continue;
    // "/a/b", then "/a", then the root ("").
    for (std::string dir = *path;; dir.resize(dir.rfind('/'))) {
      std::string const base = root + dir;
      if (controller.empty()) {
        if (auto text = read_file(base + "/cpu.max")) tighten(quota_from_cpu_max(*text));
      } else {
        auto quota = read_file(base + "/cpu.cfs_quota_us");
        auto period = read_file(base + "/cpu.cfs_period_us");
        // A quota means nothing without its period, so a level missing either file is passed over.
        if (quota && period) tighten(quota_from_cfs(*quota, *period));
      }
      if (dir.empty() || dir == "/") break;
    }
  }
  return tightest;
}

}  // namespace

unsigned usable_processors() {
  static unsigned const count = [] {
    unsigned const allowed = available_processors();
    std::optional<unsigned> const quota = quota_processors();
    // With 8 allowed and a quota of 2 this gives 2; a quota of 0 would still give 1.
    return quota ? std::max(1u, std::min(allowed, *quota)) : allowed;
  }();
  return count;
}

}  // namespace kesta::binding
