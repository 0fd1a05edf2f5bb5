#pragma once

#include <functional>
#include <optional>

#include "shard/scope_source.h"

using NextObject = std::function<std::optional<ListedObject>()>;
// Called once per key: both sides when the key is on both, else the one
// side that has it (the other is null).
using JoinedKey = std::function<void(const ListedObject* source, const ListedObject* destination)>;

// Walks two listings side by side in code-point key order, holding one
// object of each. Throws PlanError when a listing is not in strictly
// ascending key order, which would make the walk call present keys missing.
void join_by_key(const NextObject& source, const NextObject& destination, const JoinedKey& on_key);
