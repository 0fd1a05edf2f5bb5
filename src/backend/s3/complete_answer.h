#pragma once

#include <optional>
#include <string>
#include <string_view>

// The <ETag> of a CompleteMultipartUploadResult answer, as sent (empty when
// the element is); nullopt for any other text (an empty body, a page of
// HTML, a document cut short), which proves nothing about the upload.
std::optional<std::string> completed_etag(std::string_view xml);
