#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The names of the keys of `migration.conf`: which exist, and which a run
// cannot do without.
namespace config {

// Every key the program reads, in the order the manual lists them.
const std::vector<std::string>& known_keys();

struct UnknownKey {
  std::string key;
  std::string nearest;  // the known key most like it
};

// Keys of `conf` that the program does not know (and therefore ignores),
// each with the known key it most resembles, in code-point order of the keys.
std::vector<UnknownKey> unknown_keys(const nlohmann::json& conf);

// The known key nearest to `key`: fewest single-character edits, letter
// case not counted and a unit in parentheses allowed to be left out.
std::string nearest_known_key(const std::string& key);

// Every key that `conf` lacks or gives a value of the wrong type, although
// a run with this file needs it: the endpoint keys (set), `destPrefix`
// (text), the three integers, and, in a run that keeps breakpoints, every
// text of the resume fingerprint; in a retry run `retryFailFiles`.
std::vector<std::string> missing_keys(const nlohmann::json& conf);

}  // namespace config
