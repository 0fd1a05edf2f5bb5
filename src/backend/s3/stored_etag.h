#pragma once

#include <optional>
#include <string>

#include "common/failures.h"

// The destination's proof of what it stored. Every write carries the
// Content-MD5 of its bytes; an S3 service answers a plain write or a part
// with the hex MD5 of the bytes it stored as the entity tag, which must then
// be the same MD5. A service that encrypts with keys of its own answers tags
// of another form, and one may answer none: there the Content-MD5 that the
// service checks before it stores anything is the only proof, which is said
// once per process.
//
// Throws unproven_write (tried again, then recorded) when the answered tag
// is an MD5 other than `content_md5` (Base64, as sent). `operation` names
// the request in the failure text.
void prove_stored_etag(const char* operation, const std::optional<std::string>& answered_etag,
                       const std::string& content_md5);

// The failure of a write whose answer does not prove the bytes stored: it
// is tried again, and its text goes into the failure record as it stands.
Failure unproven_write(std::string message);
