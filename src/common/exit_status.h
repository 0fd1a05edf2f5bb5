#pragma once

// Exit statuses shared by the companion commands (vantu-shard, vantu-verify),
// so scripts and Jobs can tell a usage error from work still to do.
inline constexpr int EXIT_BAD_INPUT = 1;  // a file, configuration or server answer that cannot be used
inline constexpr int EXIT_USAGE = 2;      // the command line is wrong; the usage follows
inline constexpr int EXIT_WORK_LEFT = 3;  // keys remain to be migrated: failed, missing or different
inline constexpr int EXIT_UNCHECKED = 4;  // nothing found left to migrate, but some keys could not be checked
