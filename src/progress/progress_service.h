#pragma once

#include <memory>
#include <string>

#include "common/one_shot_event.h"
#include "info.grpc.pb.h"
#include "migration/scheduler.h"

inline constexpr int PROGRESS_PORT = 8283;

// Answers progress queries from the live values of a running migration.
class MigrationInfoServicer final : public migration::MigrationInfo::Service {
 public:
  explicit MigrationInfoServicer(Migration& migration) : migration_(migration) {}
  grpc::Status GetMigrationInfo(grpc::ServerContext* context, const migration::MigrationInfoRequest* request,
                                migration::MigrationInfoReply* reply) override;

 private:
  Migration& migration_;
};

void add_MigrationInfoServicer_to_server(MigrationInfoServicer& servicer, grpc::ServerBuilder& builder);

// gRPC's C core has a type of the same name, hence the namespace.
namespace progress {

// Body of the progress thread: waits for the start event, serves progress
// queries on loopback port 8283 until the run stops the server, then ends.
// Nothing of gRPC is touched before the event.
void grpc_server(Migration& migration, OneShotEvent& start_event);

}  // namespace progress
