#!/usr/bin/env bash
# Installs, builds and runs a demo migration between two buckets of a local
# S3 server (Ceph RADOS Gateway on loopback): the destination is reached
# through a front that identifies itself as NUV. Says how long each step
# took, and all of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

step_start=$(date +%s%N)
demo_start=$step_start
step_times=()
# tenths START END: the seconds from START to END (date +%s%N), to a tenth.
tenths() { local ds=$(( ($2 - $1) / 100000000 )); echo "$((ds / 10)).$((ds % 10))"; }
# end_step NAME: the step that began at step_start is over; a new one begins.
end_step() {
  local now seconds
  now=$(date +%s%N)
  seconds=$(tenths "$step_start" "$now")
  echo "== $1: ${seconds} s"
  step_times+=("$(printf '  %-10s %6s s' "$1" "$seconds")")
  step_start=$now
}

# Only the packages the demo uses: the tests' extra tools are left out.
bash scripts/install_deps.sh demo
end_step install
# The demo runs only the tool: its tests and benchmarks are left unbuilt.
bash scripts/build.sh vantu
end_step build

demo="$root/demo"
rgw="$demo/rgw"
work="$demo/work"
bash scripts/rgw/stop.sh "$rgw" --clean >/dev/null 2>&1 || true
rm -rf "$work"
mkdir -p "$work"
bash scripts/rgw/start.sh "$rgw"
trap 'bash "$root/scripts/rgw/stop.sh" "$rgw" >/dev/null 2>&1 || true' EXIT
# shellcheck disable=SC1091
source "$rgw/endpoints.env"
end_step servers

export AWS_EC2_METADATA_DISABLED=true AWS_ACCESS_KEY_ID="$ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$SECRET_KEY"
export AWS_DEFAULT_REGION=us-east-1 AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
aws() { /usr/bin/aws --endpoint-url "$RGW_URL" "$@"; }

echo "Seeding the source bucket..."
aws s3api create-bucket --bucket demo-source >/dev/null
aws s3api create-bucket --bucket demo-destination >/dev/null
seed="$demo/seed"
rm -rf "$seed" && mkdir -p "$seed/photos/2024/summer" "$seed/docs" "$seed/文档"
for i in $(seq 1 20); do echo "photo $i" > "$seed/photos/2024/summer/img$i.txt"; done
echo "quarterly report" > "$seed/docs/report.txt"
echo "非 ASCII 的键" > "$seed/文档/说明.txt"
head -c $((12 * 1024 * 1024)) /dev/urandom > "$seed/big.bin"
aws s3 cp --recursive --quiet "$seed" s3://demo-source/
aws s3 cp --quiet --metadata owner=demo,team=storage --content-type text/plain \
  "$seed/docs/report.txt" s3://demo-source/docs/report.txt
end_step seed

cat > "$work/migration.conf" <<CONF
{
  "srcType": "S3",
  "srcUrl": "$SRC_URL",
  "srcAccessKey": "$ACCESS_KEY",
  "srcSecretKey": "$SECRET_KEY",
  "srcBucket": "demo-source",
  "destUrl": "$NUV_URL",
  "destAccessKey": "$ACCESS_KEY",
  "destSecretKey": "$SECRET_KEY",
  "destBucket": "demo-destination",
  "srcMigrationType": "Bucket",
  "destPrefix": "",
  "objectStorageClass": "",
  "objectAcl": "",
  "migrationBeforeModified": "",
  "migrationAfterModified": "",
  "multipartSize(megabytes)": 5,
  "processNums": 2,
  "threadNums": 4,
  "enableConsistencyCheck": "True",
  "logLevel": "INFO"
}
CONF

cd "$work"
"$root/build/vantu" version
"$root/build/vantu" start
echo "Results line: $(tail -n 1 migration_results.txt)"
end_step migration

echo "Checking the destination..."
src_count=$(aws s3 ls --recursive s3://demo-source/ | wc -l)
dst_count=$(aws s3 ls --recursive s3://demo-destination/ | wc -l)
aws s3 cp --quiet s3://demo-destination/big.bin "$demo/big.copy"
cmp -s "$seed/big.bin" "$demo/big.copy"
owner=$(aws s3api head-object --bucket demo-destination --key docs/report.txt --query Metadata.owner --output text)
echo "source objects: $src_count, destination objects: $dst_count, big.bin identical, report owner: $owner"
[ "$src_count" -eq "$dst_count" ] && [ "$owner" = "demo" ]
end_step checks
echo "Demo migration succeeded. Time taken:"
printf '%s\n' "${step_times[@]}"
printf '  %-10s %6s s\n' total "$(tenths "$demo_start" "$(date +%s%N)")"
