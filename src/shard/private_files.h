#pragma once

#include <filesystem>
#include <string>

// Shard folders and configurations hold the services' secret keys and may sit
// on a volume other users mount: they are readable by their owner only.

// Creates `dir` (its parent must exist) with mode 0700, whatever the umask.
// Throws PlanError.
void create_private_dir(const std::filesystem::path& dir);

// Writes `text` to `path` with mode 0600, replacing it whole: a reader sees
// the old file or the new one, never a torn one. Throws PlanError.
void write_private_file(const std::filesystem::path& path, const std::string& text);
