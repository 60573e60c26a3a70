/*
 * Works out how many bytes a call may plan on and whether its shape exceeds them. For the budget,
 * it parses the mount table and the process's cgroup list, joins them into one path per memory
 * hierarchy, and reads a limit file at each level of that path; physical memory and two resource
 * limits can lower the result further. The cost is a floor of the call's peak, in 128-bit
 * arithmetic because edges times negatives can pass 64 bits. call_shortfall compares the two, and
 * its empty string means no objection.
 */
#include "driver/memory_limit.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sampler/node_history.hpp"
#include "types/types.hpp"

namespace tarnwick {

namespace {

// cgroup_path stays empty when no line of the cgroup list matches the mount; path_below then
// returns nothing and the mount is skipped.
struct CgroupMount {
  std::string root;        // the hierarchy path mounted here
  std::string mountpoint;  // where it is mounted
  std::string limit_file;  // memory.max (v2) or memory.limit_in_bytes (v1)
  std::string cgroup_path; // this process's cgroup in that hierarchy
};

// Compares whole items, so "memory" is found in "rw,memory" but not in "rw,memory2".
bool has_token(const std::string &list, const std::string &token) {
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    if (item == token) {
      return true;
    }
  }
  return false;
}

std::vector<CgroupMount> cgroup_mounts(std::string_view mountinfo_text,
                                       std::string_view cgroup_text) {
  std::vector<CgroupMount> mounts;
  std::istringstream mountinfo{std::string(mountinfo_text)};
  std::string line;
  while (std::getline(mountinfo, line)) {
    // id parent dev root mountpoint options [optional...] - fstype source super
    std::istringstream fields(line);
    std::string id;
    std::string parent;
    std::string dev;
    std::string root;
    std::string mountpoint;
    std::string word;
    fields >> id >> parent >> dev >> root >> mountpoint;
    // The number of optional fields varies, so the file system type can only be found after the
    // lone "-".
    while (fields >> word && word != "-") {
    }
    std::string fstype;
    std::string source;
    std::string super_options;
    fields >> fstype >> source >> super_options;
    if (fstype == "cgroup2") {
      mounts.push_back({.root = root,
                        .mountpoint = mountpoint,
                        .limit_file = "memory.max",
                        .cgroup_path = ""});
    } else if (fstype == "cgroup" && has_token(super_options, "memory")) {
      mounts.push_back({.root = root,
                        .mountpoint = mountpoint,
                        .limit_file = "memory.limit_in_bytes",
                        .cgroup_path = ""});
    }
  }

  // hierarchy-id:controllers:path; v2 has id 0 and no controllers.
  std::istringstream cgroups{std::string(cgroup_text)};
  while (std::getline(cgroups, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // Takes all that follows the second colon, so a path that contains colons stays whole.
    const std::string path = line.substr(second + 1);
    const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    for (CgroupMount &mount : mounts) {
      // A line "0::/app" sets the path of memory.max mounts, and "4:cpu,memory:/app" that of
      // memory.limit_in_bytes mounts. A v1 line without the memory controller sets none.
      if ((mount.limit_file == "memory.max") == v2 &&
          (v2 || has_token(controllers, "memory"))) {
        mount.cgroup_path = path;
      }
    }
  }
  return mounts;
}

// A limit file holds a byte count, or "max" for none.
bool parse_limit(const std::optional<std::string> &text, std::uint64_t &limit) {
  if (!text) {
    return false;
  }
  const auto result =
      std::from_chars(text->data(), text->data() + text->size(), limit);
  // The whole text must be digits: "max" fails at once, "12x" stops early, and a number beyond 64
  // bits is out of range. Each of these counts as no limit.
  return result.ec == std::errc() && result.ptr == text->data() + text->size();
}

// The part of `path` below `root` ("" for the root itself, else "/a/b"),
// comparing whole components: "/docker" holds "/docker/x" but not
// "/docker2/x". Nothing when the path is not below the root.
std::optional<std::string> path_below(const std::string &path,
                                      const std::string &root) {
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  // Root "/" already ends in the slash that the general test below looks for after the root, so it
  // needs its own case.
  if (root == "/") {
    return path == "/" ? std::string() : path;
  }
  if (path == root) {
    return std::string();
  }
  // Equal strings returned above, so a path that starts with root is longer and has a character at
  // this index.
  if (path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size());
  }
  return std::nullopt;
}

// std::to_string has no overload for this type. The lowest digit comes first and each next one
// goes in front: 305 grows as "5", "05", "305". The do-while gives "0" for zero.
std::string to_decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

// A file that cannot be opened gives an empty string, which parses to no mounts and so to no
// cgroup limit.
std::string read_text(const char *path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

std::uint64_t cgroup_memory_limit(std::string_view mountinfo,
                                  std::string_view cgroup,
                                  const LimitFileReader &read) {
  std::uint64_t limit = UINT64_MAX;
  for (const CgroupMount &mount : cgroup_mounts(mountinfo, cgroup)) {
    std::optional<std::string> below =
        path_below(mount.cgroup_path, mount.root);
    if (!below) {
      continue; // this process's cgroup is not visible under that mount
    }
    // Every ancestor's limit applies too; walk up to the mount's root.
    std::string &relative = *below;
    // With mountpoint /m and relative "/a/b", this reads the limit files in /m/a/b, /m/a and /m.
    // The last pass has an empty relative, which holds no slash and ends the loop.
    while (true) {
      std::uint64_t value = 0;
      if (parse_limit(
              read(mount.mountpoint + relative + "/" + mount.limit_file),
              value)) {
        limit = std::min(limit, value);
      }
      const std::size_t slash = relative.find_last_of('/');
      if (slash == std::string::npos) {
        break; // the mount's root was the last
      }
      relative.erase(slash);
    }
  }
  return limit;
}

std::uint64_t memory_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  std::uint64_t limit = UINT64_MAX;
  // sysconf returns -1 when it cannot tell; the limit then stays at UINT64_MAX, which leaves the
  // later minimums to decide.
  if (pages > 0 && page_size > 0) {
    limit = static_cast<std::uint64_t>(pages) *
            static_cast<std::uint64_t>(page_size);
  }
  // Reading one word drops the newline at the file's end, which parse_limit would otherwise reject
  // as an unparsed rest.
  const auto first_word =
      [](const std::string &path) -> std::optional<std::string> {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) {
      return std::nullopt;
    }
    return word;
  };
  limit = std::min(limit, cgroup_memory_limit(read_text("/proc/self/mountinfo"),
                                              read_text("/proc/self/cgroup"),
                                              first_word));
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit cap{};
    // Uses the soft limit, the one the kernel enforces; RLIM_INFINITY means that none is set.
    if (getrlimit(resource, &cap) == 0 && cap.rlim_cur != RLIM_INFINITY) {
      limit = std::min(limit, static_cast<std::uint64_t>(cap.rlim_cur));
    }
  }
  return limit;
}

unsigned __int128 output_memory(const CallShape &shape) {
  // Returning here also keeps a negative n from becoming a huge count in the unsigned cast below.
  if (shape.n <= 0) {
    return 0;
  }
  return static_cast<unsigned __int128>(std::min(shape.rows, shape.edges)) *
         static_cast<unsigned>(shape.n) * 2U * sizeof(node_id);
}

unsigned __int128 call_memory(const CallShape &shape) {
  using Bytes = unsigned __int128;
  const Bytes edges = shape.edges;
  const Bytes nodes = shape.nodes;
  constexpr std::size_t copies =
      sizeof(timestamp_t) + 2 * sizeof(node_id);          // the three inputs
  constexpr std::size_t indices = 2 * sizeof(node_index); // the endpoints
  // (timestamp, position) pairs, and as many again to merge them into.
  constexpr std::size_t order = 2 * sizeof(std::pair<timestamp_t, std::size_t>);
  // The id list, and the numbering table's slot of the node.
  constexpr std::size_t numbering_per_node =
      sizeof(node_id) + sizeof(node_index);
  // Its id, its history's record, and its slot in a window's grouping.
  constexpr std::size_t sampling_per_node =
      sizeof(node_id) + sizeof(NodeHistory) + sizeof(std::uint32_t);

  const Bytes extra = Bytes{shape.extra_per_edge} * edges;
  const Bytes sort = shape.in_time_order ? 0 : (copies + order) * edges;
  const Bytes numbering =
      (copies + indices) * edges + numbering_per_node * nodes;
  const Bytes sampling = (sizeof(timestamp_t) + indices) * edges +
                         output_memory(shape) + sampling_per_node * nodes;
  // With 1000 edges in time order, 100 nodes, n = 5 and no extra bytes, numbering takes 24,800
  // bytes and sampling 59,200, so the peak is 59,200. A sort would take 48,000 and change nothing.
  // When all edges get rows and the nodes are still unknown, the sort is the largest stage only
  // for n below 4. The extra bytes are held through all stages, so they are added outside the
  // maximum.
  return extra + std::max({sort, numbering, sampling});
}

std::string call_shortfall(const CallShape &shape, std::uint64_t limit) {
  if (shape.n < 0 || shape.edges == 0) {
    return {};
  }
  const unsigned __int128 output = output_memory(shape);
  // Tested before the total, of which the output is a part, so that the message names the output
  // when it alone is too large.
  if (output > limit) {
    return "the output needs " + to_decimal(output) + " bytes (" +
           std::to_string(std::min(shape.rows, shape.edges)) + " edges x " +
           std::to_string(shape.n) +
           " negatives x 8 bytes), more than the memory limit of " +
           std::to_string(limit) + " bytes";
  }
  const unsigned __int128 needed = call_memory(shape);
  if (needed > limit) {
    // Zero nodes means that they are not counted yet, so the message leaves them out.
    const std::string nodes =
        shape.nodes == 0 ? ""
                         : " and " + std::to_string(shape.nodes) + " nodes";
    return "the call needs at least " + to_decimal(needed) +
           " bytes at once (output and working memory for " +
           std::to_string(shape.edges) + " edges" + nodes + " at " +
           std::to_string(shape.n) +
           " negatives each), more than the memory limit of " +
           std::to_string(limit) + " bytes";
  }
  return {};
}

} // namespace tarnwick
