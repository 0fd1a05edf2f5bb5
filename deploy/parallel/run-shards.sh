#!/usr/bin/env bash
# Runs every shard of a plan with GNU parallel, on this machine or over ssh
# on plain machines, one `run-shard` (a `vantu start` and the check of how it
# ended) per shard directory.
#
# The plan folder must be at the same path on every machine (an NFS or
# CephFS mount), and `vantu` installed on each (the Debian package, which
# brings /usr/lib/vantu/run-shard).
#
#   vantu-shard plan migration.conf 16 /mnt/vantu/plan
#   deploy/parallel/run-shards.sh /mnt/vantu/plan 2/host1,2/host2,2/host3
#   vantu-shard merge /mnt/vantu/plan/shard-*
#
# The second argument is parallel's --sshlogin list: N/host runs N shards at
# once on host (":" is this machine, "2/:" two at once here; without N,
# parallel runs one per CPU core of the host). A shard whose run did not end
# "migration completed" counts as failed and is started again (--retries) in
# its own directory, skipping what was copied; a shard with nothing to copy
# counts as done. The job log lets a later `--resume-failed` run pick up only
# the shards that still fail.
#
# Several shards on one host share the progress port 8283: only the first
# answers `vantu info` there, the others log that the port is taken and
# carry on. `vantu stop` on a host stops every shard running on it.
#
# Environment: VANTU_RUN_SHARD, the run-shard program on every host
# [/usr/lib/vantu/run-shard].
set -euo pipefail
plan=${1:?usage: $0 <plan dir> [sshlogin list, default :]}
logins=${2:-:}
run_shard=${VANTU_RUN_SHARD:-/usr/lib/vantu/run-shard}
plan=$(cd "$plan" && pwd)
ls -d "$plan"/shard-* >/dev/null

# No --jobs: it would override the N of each N/host.
ls -d "$plan"/shard-* |
  parallel --sshlogin "$logins" --retries 3 --joblog "$plan/parallel.joblog" --tag --line-buffer \
    "$run_shard" {}
