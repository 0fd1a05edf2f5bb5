/*
 * Compile-time defaults and limits; being inline constexpr, they can be included from many source
 * files without duplicate definitions and used where a constant expression is required.
 */
#pragma once

// Values built into the program.
namespace gl {

inline constexpr const char* VERSION = "vantu v2.0.0";
inline constexpr int DEFAULT_PROCESS_NUMS = 12;
inline constexpr int DEFAULT_THREAD_NUMS = 16;
inline constexpr int DEFAULT_MULTIPART_SIZE = 5;
inline constexpr int LIST_MAX_KEYS = 1000;
inline constexpr int MAX_MULTIPART_NUMS = 10000;
inline constexpr int MAX_KEY_LENGTH = 1024;
inline constexpr int RETRY_TIMES = 3;
inline constexpr int TIMEOUT_WAIT = 3;
inline constexpr int gRPC_max_workers = 3;
inline constexpr int gPRC_client_timeout = 2;
inline constexpr int MIGRATION_RETRY_COUNT = 3;

}  // namespace gl
