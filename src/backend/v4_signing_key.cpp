/*
 * Derives a signing key by four chained HMACs and keeps four results per thread, so lookups need
 * no lock. A call first compares its inputs with the kept ones and derives only on a miss.
 */
#include "backend/v4_signing_key.h"

#include <array>
#include <utility>

#include "common/crypto.h"

namespace signing {

const std::string& v4_signing_key(std::string_view prefix, const std::string& secret, std::string_view day,
                                  std::string_view region, std::string_view service, std::string_view closing) {
  struct Kept {
    std::string prefix, secret, day, region, service, closing, key;
    bool is(std::string_view p, const std::string& s, std::string_view d, std::string_view r, std::string_view sv,
            std::string_view c) const {
      // A slot not filled yet has an empty key and never matches, even for empty inputs.
      return !key.empty() && secret == s && day == d && region == r && service == sv && prefix == p && closing == c;
    }
  };
  constexpr size_t KEPT = 4;
  thread_local std::array<Kept, KEPT> kept;
  thread_local size_t next_slot = 0;
  for (const Kept& k : kept)
    if (k.is(prefix, secret, day, region, service, closing)) return k.key;

  // Slots are overwritten in turn and a hit does not renew one: the fifth distinct set of inputs
  // replaces the first.
  Kept& slot = kept[next_slot];
  next_slot = (next_slot + 1) % KEPT;
  std::string first_key(prefix);
  first_key += secret;
  std::string key = crypto::hmac_sha256(
      crypto::hmac_sha256(crypto::hmac_sha256(crypto::hmac_sha256(first_key, day), region), service), closing);
  slot = Kept{std::string(prefix), secret, std::string(day), std::string(region), std::string(service),
              std::string(closing), std::move(key)};
  return slot.key;
}

}  // namespace signing
