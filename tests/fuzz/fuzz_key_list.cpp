// Fuzz target: key-list files read line by line, through a file stream as a
// run reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "input_file.h"
#include "migration/failure_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InputFile file;
  std::ifstream in(file.hold(data, size), std::ios::binary);
  if (!in) std::abort();

  // Every byte is either part of a line or one of its line ends.
  size_t line_bytes = 0;
  records::for_each_line(in, [&](const std::string& line) {
    if (line.find_first_of("\r\n") != std::string::npos) std::abort();
    line_bytes += line.size();
  });
  size_t line_end_bytes = 0;
  for (size_t i = 0; i < size; ++i) line_end_bytes += data[i] == '\r' || data[i] == '\n';
  if (line_bytes + line_end_bytes != size) std::abort();
  return 0;
}
