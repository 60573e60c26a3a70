/*
 * Turns line records into text and gets that text to standard output in order. Workers' records
 * are merged by timestamp, rendered into fixed-size line buffers and appended to a held string.
 * That string is written straight to the file descriptor when a flushed line arrives, when it
 * grows large or when the writer is told to finish.
 */
#include "sampler/console.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace tarnwick {

ConsoleLine &ConsoleLine::operator<<(std::string_view text) noexcept {
  // Text beyond the 192-byte buffer is dropped silently: with 190 bytes used, a 5-byte piece adds
  // only 2.
  const std::size_t count = std::min(text.size(), sizeof(text_) - size_);
  std::memcpy(text_ + size_, text.data(), count);
  size_ += count;
  return *this;
}

ConsoleLine &ConsoleLine::operator<<(std::int64_t number) noexcept {
  const auto result =
      std::to_chars(text_ + size_, text_ + sizeof(text_), number);
  // A number that does not fit is left out whole, since size_ moves only on success; cut digits
  // would read as another number.
  if (result.ec == std::errc{}) {
    size_ = static_cast<std::size_t>(result.ptr - text_);
  }
  return *this;
}

void ConsoleLine::write(bool flush) const noexcept {
  std::fwrite(text_, 1, size_, stdout);
  if (flush) {
    std::fflush(stdout);
  }
}

ConsoleLine line_text(const LineRecord &record) {
  ConsoleLine line;
  switch (record.kind) {
  case LineKind::first_ever_fallback:
    line << "First-ever batch \u2014 fallback used.\n";
    break;
  case LineKind::known_fallback:
    line << "src=" << record.source
         << " connected to all known nodes \u2014 fallback used.\n";
    break;
  case LineKind::historical_warning:
  case LineKind::random_warning:
    line << "Could not found candidates for "
         << (record.kind == LineKind::historical_warning ? "historical"
                                                         : "random")
         << " negatives. Source " << record.source << "Timestamp "
         << record.timestamp << "\n";
    break;
  }
  return line;
}

bool is_flushed(LineKind kind) noexcept {
  return kind == LineKind::historical_warning ||
         kind == LineKind::random_warning;
}

// Replaces whatever `out` held. It walks the threads' vectors without a lock, so no thread may add
// meanwhile.
void LineLog::take(std::vector<LineRecord> &out) {
  out.clear();
  for (std::vector<LineRecord> &mine : per_thread_) {
    out.insert(out.end(), mine.begin(), mine.end());
    mine.clear();
  }
  std::sort(out.begin(), out.end(),
            [](const LineRecord &a, const LineRecord &b) {
              return a.timestamp < b.timestamp;
            });
}

namespace {

// Held fallback text is written once it reaches this size.
constexpr std::size_t kHeldBytes = std::size_t{1} << 16U;

} // namespace

ConsoleWriter::~ConsoleWriter() {
  // What is still held goes to C's stdout, unflushed, as a fallback line
  // always went; nothing may throw here.
  if (!held_.empty()) {
    std::fwrite(held_.data(), 1, held_.size(), stdout);
  }
}

// The text joins the held string before the test, so a flushed line carries all earlier held lines
// out ahead of it. The limit is 65536 bytes: 65530 held plus 20 triggers a write of all 65550.
void ConsoleWriter::append(std::string_view text, bool flush) {
  held_.append(text);
  if (flush || held_.size() >= kHeldBytes) {
    finish();
  }
}

// With nothing held this returns at once and does not flush C's stdout either.
void ConsoleWriter::finish() {
  if (held_.empty()) {
    return;
  }
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < held_.size()) {
    // A write may take only part of the text. If 60 of 100 bytes go out, the next round starts at
    // byte 60 with 40 left.
    const ssize_t written =
        ::write(STDOUT_FILENO, held_.data() + done, held_.size() - done);
    if (written >= 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (errno != EINTR) {
      break; // a closed or failing stream loses the lines, as stdio would
    }
    if (stop_ != nullptr) {
      try {
        stop_->poll_now();
      } catch (...) {
        // Emptied before the exception leaves, or the destructor would write the whole string
        // again, including any part already out.
        held_.clear();
        throw;
      }
    }
  }
  // Also reached after a failed write, so lost text is neither retried nor left to pile up.
  held_.clear();
}

void ConsoleWriter::progress(timestamp_t timestamp) {
  append(
      (ConsoleLine{} << "Processing batch for timestamp " << timestamp << "\n")
          .text(),
      true);
}

void ConsoleWriter::lines(std::span<const LineRecord> records) {
  for (const LineRecord &record : records) {
    // Rendered once per record, because all `count` repeats are the same text.
    const ConsoleLine line = line_text(record);
    const bool flush = is_flushed(record.kind);
    for (std::uint32_t k = 0; k < record.count; ++k) {
      append(line.text(), flush);
      // True at k = 1023, 2047 and so on. The count restarts with each record, so one with fewer
      // than 1024 lines does not poll here.
      if (stop_ != nullptr && (k & 0x3FFU) == 0x3FFU) {
        stop_->poll();
      }
    }
  }
}

// Both callbacks capture this writer by pointer, so it must outlive the sink. The batch callback
// is set even without `debug`; whoever drives the sink has to honour the flag.
ConsoleSink ConsoleWriter::sink(bool debug) {
  return {
      .announce_batches = debug,
      .batch = [this](timestamp_t timestamp) { progress(timestamp); },
      .lines = [this](std::span<const LineRecord> records) { lines(records); }};
}

} // namespace tarnwick
