#pragma once

#include <optional>
#include <string_view>

// Services report modification times in UTC. These turn them into epoch
// seconds as a double of whole seconds (fractions dropped), converting as UTC
// whatever the host's time zone is, so time windows and comparisons mean the
// same on every host. nullopt when the text is not in the expected form.

// "2024-05-01T10:20:30.123Z" (ISO 8601, as in S3 listings).
std::optional<double> epoch_from_iso8601(std::string_view text);
// "Wed, 01 May 2024 10:20:30 GMT" (HTTP date, as in Last-Modified headers).
std::optional<double> epoch_from_http_date(std::string_view text);
