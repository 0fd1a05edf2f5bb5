#pragma once

#include <optional>
#include <string>

// Source services name their storage classes in their own words; the
// destination takes S3 names. These map a source's class to "STANDARD",
// "STANDARD_IA" or "GLACIER".
std::string uvs_storage_class(const std::optional<std::string>& reported);
std::string oss_storage_class(const std::optional<std::string>& reported);
std::string cos_storage_class(const std::optional<std::string>& reported);
std::string obs_storage_class(const std::optional<std::string>& reported);
