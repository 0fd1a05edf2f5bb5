#pragma once

#include <memory>
#include <string>

#include "backend/destination_backend.h"
#include "backend/source_backend.h"

// True for the source types this build can read: those named by a row of
// the table in backend_factory.cpp.
bool is_available_source_type(const std::string& type);

// The unconnected source backend of `type`; throws Failure for a type this
// build cannot read.
std::shared_ptr<SourceBackend> make_source_backend(const std::string& type, const std::string& access_key,
                                          const std::string& secret_key, const std::string& bucket,
                                          const std::string& endpoint);

// The unconnected backend of the destination bucket (a NUV store).
std::shared_ptr<DestinationBackend> make_destination_backend(const std::string& access_key,
                                                             const std::string& secret_key, const std::string& bucket,
                                                             const std::string& endpoint);
