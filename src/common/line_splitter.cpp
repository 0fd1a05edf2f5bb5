/*
 * Collects a line in current_ across calls and reports it as soon as its end is seen.
 */
#include "common/line_splitter.h"

bool LineSplitter::feed(std::string_view piece, const OnLine& on_line) {
  // Returning before after_cr_ is reset lets an empty piece fall between "\r" and "\n" without
  // producing an extra line.
  if (piece.empty()) return true;
  size_t pos = 0;
  if (after_cr_ && !piece.empty() && piece.front() == '\n') pos = 1;
  after_cr_ = false;
  while (pos < piece.size()) {
    const size_t end = piece.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      current_.append(piece.substr(pos));
      return true;
    }
    current_.append(piece.substr(pos, end - pos));
    pos = end + 1;
    if (piece[end] == '\r') {
      if (pos == piece.size())
        after_cr_ = true;
      else if (piece[pos] == '\n')
        ++pos;
    }
    const bool go_on = on_line(current_);
    current_.clear();
    if (!go_on) return false;
  }
  return true;
}
