#pragma once

#include <functional>
#include <string>
#include <string_view>

// Cuts text into lines: a line ends at "\n", "\r\n" or a lone "\r", which is
// not part of it. The files the tool reads back (key lists, failure records,
// breakpoints) may have been edited on any system, so every end counts.
// Text comes in pieces of any size, a "\r\n" possibly split between two, so
// callers read files in blocks rather than a byte at a time.
class LineSplitter {
 public:
  using OnLine = std::function<bool(const std::string&)>;

  // Calls `on_line` with each line `piece` completes. Returns false, at
  // once, when `on_line` does; the rest of the piece is dropped.
  bool feed(std::string_view piece, const OnLine& on_line);

  // What followed the last line end: a last line that had no end of its own
  // when the text is over (empty when there is none).
  std::string& unended() { return current_; }

 private:
  std::string current_;
  // The last piece ended in "\r": a "\n" opening the next belongs to it.
  bool after_cr_ = false;
};
