#!/bin/sh
# Runs one shard of a `vantu-shard plan` in its working directory and says by
# its exit status whether the shard is done (0) or must run again (1): the
# step the Kubernetes Job and the GNU parallel recipe repeat per shard.
#
#   run-shard <shard dir>
#
# When VANTU_SRC_SECRET_KEY or VANTU_SRC_SECRET_KEY_FILE is set (a plan
# written with --without-secret-keys), the secret keys are put into the
# shard's migration.conf first (`vantu-shard keys`).
set -eu
shard=${1:?usage: run-shard <shard dir>}
cd "$shard"

# A shard the plan gave no key has nothing to copy.
if [ ! -s keys.txt ]; then
  echo "$shard: no keys planned, nothing to copy"
  exit 0
fi
if [ -n "${VANTU_SRC_SECRET_KEY:-}${VANTU_SRC_SECRET_KEY_FILE:-}" ]; then
  vantu-shard keys .
fi

# vantu exits 0 whatever happened; the run's results line says how it ended.
vantu start
last=$(tail -n 1 migration_results.txt 2>/dev/null || true)
case $last in
  *" migration completed "*) exit 0 ;;
  # Nothing left in the source bucket: nothing left to copy either.
  *"| Source bucket is empty") exit 0 ;;
esac
echo "$shard: the run did not complete: ${last:-no results line}" >&2
exit 1
