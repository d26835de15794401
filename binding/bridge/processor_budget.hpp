// The processors this process may keep busy: those its CPU affinity allows,
// fewer where a cgroup's CPU quota says so (a container with a CPU limit but
// no pinning). Worked out once, on first use.
#pragma once

namespace kesta::binding {

unsigned usable_processors();

}  // namespace kesta::binding
