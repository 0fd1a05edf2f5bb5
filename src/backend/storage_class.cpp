#include "backend/storage_class.h"

std::string uvs_storage_class(const std::optional<std::string>& reported) {
  return reported == "STANDARD_IA" ? "STANDARD_IA" : "STANDARD";
}

std::string oss_storage_class(const std::optional<std::string>& reported) {
  if (reported == "IA") return "STANDARD_IA";
  // The colder archive classes are archives too: sending them to the
  // dearest class would multiply the bill.
  if (reported == "Archive" || reported == "ColdArchive" || reported == "DeepColdArchive") return "GLACIER";
  return "STANDARD";
}

std::string cos_storage_class(const std::optional<std::string>& reported) {
  // The multi-zone infrequent class is an infrequent class too.
  if (reported == "STANDARD_IA" || reported == "MAZ_STANDARD_IA") return "STANDARD_IA";
  if (reported == "ARCHIVE" || reported == "DEEP_ARCHIVE") return "GLACIER";
  return "STANDARD";
}

std::string obs_storage_class(const std::optional<std::string>& reported) {
  if (reported == "WARM") return "STANDARD_IA";
  // DEEP_ARCHIVE is colder still: an archive, not the dearest class.
  if (reported == "COLD" || reported == "DEEP_ARCHIVE") return "GLACIER";
  return "STANDARD";
}
