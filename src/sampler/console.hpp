#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "sampler/stop_poller.hpp"
#include "types/types.hpp"

namespace tarnwick {

// One console line's text, built from pieces and decimal numbers.
class ConsoleLine {
public:
  ConsoleLine &operator<<(std::string_view text) noexcept;
  ConsoleLine &operator<<(std::int64_t number) noexcept;
  std::string_view text() const noexcept { return {text_, size_}; }
  // Writes the line to the C standard output in one call; flushes when asked.
  void write(bool flush) const noexcept;

private:
  char text_[192];
  std::size_t size_ = 0;
};

// The lines a sampling run writes. Workers record them instead of writing,
// so that the calling thread can write each batch's lines in batch order.
enum class LineKind : std::uint8_t {
  first_ever_fallback, // "First-ever batch — fallback used."
  known_fallback, // "src=<s> connected to all known nodes — fallback used."
  historical_warning, // "Could not found candidates for historical ..."
  random_warning,     // "Could not found candidates for random ..."
};

// `count` equal lines of one kind for one source in one batch.
struct LineRecord {
  timestamp_t timestamp;
  node_id source;
  std::uint32_t count;
  LineKind kind;
};

// The text of one record's line (written `count` times).
ConsoleLine line_text(const LineRecord &record);
bool is_flushed(LineKind kind) noexcept;

// Records from any number of threads, taken by one thread once they stop.
class LineLog {
public:
  void add(const LineRecord &record) {
    std::vector<LineRecord> &mine = per_thread_.local();
    if (!mine.empty()) {
      LineRecord &last = mine.back();
      if (last.timestamp == record.timestamp && last.source == record.source &&
          last.kind == record.kind) {
        last.count += record.count;
        return;
      }
    }
    mine.push_back(record);
  }
  // Moves every record into `out`, ordered by timestamp; the log is left
  // empty. Within a timestamp the order is unspecified.
  void take(std::vector<LineRecord> &out);

private:
  tbb::enumerable_thread_specific<std::vector<LineRecord>> per_thread_;
};

// Where a run's lines go, from the calling thread only: every batch is
// announced (when `announce_batches` is set) before its lines, and the
// lines of a batch come before any announcement or line of a later batch.
struct ConsoleSink {
  bool announce_batches = false;
  std::function<void(timestamp_t)> batch;
  std::function<void(std::span<const LineRecord>)> lines;
};

// Writes lines to file descriptor 1 from the calling thread. Progress lines
// and warnings are written at once (flushed); fallback lines are held and
// written with the next flushed line or at `finish`, which a run calls at
// the end of every step of its work. What C's stdout holds is flushed first,
// so the stream keeps its order. A write interrupted by a signal asks the
// poller, which throws when the signal's handler raised; otherwise it goes
// on, so that no text is lost.
class ConsoleWriter {
public:
  explicit ConsoleWriter(StopPoller *stop = nullptr) : stop_(stop) {}
  ConsoleWriter(const ConsoleWriter &) = delete;
  ConsoleWriter &operator=(const ConsoleWriter &) = delete;
  ~ConsoleWriter();

  void progress(timestamp_t timestamp);
  void lines(std::span<const LineRecord> records);
  void finish();
  // A sink that writes through this writer; `debug` announces batches.
  ConsoleSink sink(bool debug);

private:
  void append(std::string_view text, bool flush);

  StopPoller *stop_;
  std::string held_;
};

} // namespace tarnwick
