#!/usr/bin/python3
"""Seeds the soak run's source bucket and checks the destination against it.

Uses botocore (Debian's python3-botocore), a client independent of vantu.

  soak_objects.py seed  --seed N --objects N --big N
  soak_objects.py check --failure-file F [--failure-file F ...]

Both read the server and buckets from the environment: SOAK_ENDPOINT,
SOAK_ACCESS_KEY, SOAK_SECRET_KEY, SOAK_SRC_BUCKET, SOAK_DST_BUCKET.

`check` compares every source key with the destination (bytes, user
metadata, content type, tags), prints
  identical N, in failure files N, lost N, wrong N
and exits non-zero unless lost and wrong are both 0. A key that is not
identical counts as "in failure files" when a failure file names it, else as
lost when the destination lacks it and as wrong when the copy differs.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import sys
import urllib.parse

import botocore.config
import botocore.session

MIB = 1024 * 1024
# Large enough to be copied part by part with a 5 MiB part size (the
# single-request limit is the larger of 15 MiB and the part size).
BIG_SIZE = 16 * MIB + 12345
# Objects copied in one request but larger than the first bytes that the
# head's read brings (256 KiB): their rest is read with a pinned ranged read.
MEDIUM_SIZES = [256 * 1024, 256 * 1024 + 1, 3 * MIB + 7]
CONTENT_TYPES = ["text/plain", "application/octet-stream", "image/png", "text/plain; charset=utf-8",
                 "application/x-soak"]
# Key shapes that trip up encoders and listings.
ODD_KEY_SHAPES = [
    "with space/file {i}.txt",
    "plus+sign+{i}",
    "percent%25and%{i}",
    "amp&ersand={i}&x",
    "ünïcødé/文档-{i}.txt",
    "emoji-\U0001F600-{i}",
    "folder-{i}/",
    "nested/folder {i}/",
    "question?hash#{i}",
    "tilde~quote'{i}",
    "double//slash-{i}",
    " leading-space-{i}",
]


def client():
    session = botocore.session.get_session()
    config = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 10},
                                    max_pool_connections=32)
    return session.create_client("s3", endpoint_url=os.environ["SOAK_ENDPOINT"], region_name="us-east-1",
                                 aws_access_key_id=os.environ["SOAK_ACCESS_KEY"],
                                 aws_secret_access_key=os.environ["SOAK_SECRET_KEY"], config=config)


def plan_objects(seed, count, big, medium=0):
    """The objects to seed: (key, size, metadata, content type, tags), fixed by the seed."""
    rng = random.Random(seed)
    objects = []
    for i in range(count):
        if i % 5 == 0:
            key = ODD_KEY_SHAPES[(i // 5) % len(ODD_KEY_SHAPES)].format(i=i)
        else:
            key = "dir%02d/obj-%05d.bin" % (i % 23, i)
        if i < big:
            size = BIG_SIZE + i
        elif i < big + medium:
            size = MEDIUM_SIZES[(i - big) % len(MEDIUM_SIZES)]
        else:
            size = rng.choice([0, 1, rng.randint(2, 9000)])
        metadata = {}
        for n in range(rng.randint(0, 3)):
            metadata["m%d" % n] = rng.choice(["v%d" % rng.randint(0, 999), "with space", "a=b,c"])
        if i % 7 == 0:
            metadata["empty"] = ""
        tags = {}
        if i % 3 == 0:
            tags = {"team": "soak", "n": str(i)}
        if i % 11 == 0:
            tags["odd key+&"] = "v a/l=u&e"
        objects.append((key, size, metadata, rng.choice(CONTENT_TYPES), tags))
    return objects


def body_for(key, size):
    seed = hashlib.sha256(key.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def seed_bucket(args):
    s3 = client()
    for bucket in (os.environ["SOAK_SRC_BUCKET"], os.environ["SOAK_DST_BUCKET"]):
        s3.create_bucket(Bucket=bucket)

    def put(obj):
        key, size, metadata, content_type, tags = obj
        extra = {"Tagging": urllib.parse.urlencode(tags)} if tags else {}
        s3.put_object(Bucket=os.environ["SOAK_SRC_BUCKET"], Key=key, Body=body_for(key, size), Metadata=metadata,
                      ContentType=content_type, **extra)

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(put, plan_objects(args.seed, args.objects, args.big, args.medium)))
    print("seeded %d objects (%d of %d bytes or more)" % (args.objects, args.big, BIG_SIZE))


def list_keys(s3, bucket):
    keys = []
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        keys += [o["Key"] for o in page.get("Contents", [])]
    return keys


# Objects copied part by part carry the source ETag under this user-metadata
# name, so the copy's own multipart ETag can be traced back to the source.
CHECKSUM_ENTRY = "vantu-checksum"


def describe(s3, bucket, key, source_etag=None):
    """What must survive the copy, or None when the object is missing. For a
    copy, a checksum entry must name the source ETag and is then set aside."""
    try:
        got = s3.get_object(Bucket=bucket, Key=key)
    except s3.exceptions.NoSuchKey:
        return None
    digest = hashlib.sha256(got["Body"].read()).hexdigest()
    # An answer without a TagSet element names no tags.
    tags = s3.get_object_tagging(Bucket=bucket, Key=key).get("TagSet", [])
    metadata = dict(got.get("Metadata", {}))
    # A source that serves weak ETags (the weak-etag answer mode) gives the
    # same tag as W/"...".
    if source_etag is not None and metadata.get(CHECKSUM_ENTRY) in (source_etag, 'W/"%s"' % source_etag):
        del metadata[CHECKSUM_ENTRY]
    return {"sha256": digest, "size": got["ContentLength"], "metadata": metadata,
            "content_type": got.get("ContentType"), "tags": sorted((t["Key"], t["Value"]) for t in tags),
            "etag": got["ETag"].strip('"')}


def failure_keys(paths):
    keys = set()
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    keys.add(json.loads(line)["Key"])
    return keys


def check_copies(args):
    s3 = client()
    src, dst = os.environ["SOAK_SRC_BUCKET"], os.environ["SOAK_DST_BUCKET"]
    named = failure_keys(args.failure_file)

    def judge(key):
        try:
            return judge_once(key)
        except Exception as first:  # one more try, then the copy counts as unverified
            try:
                return judge_once(key)
            except Exception as error:
                return "wrong", key, {"unreadable": "%r / %r" % (first, error)}

    def judge_once(key):
        want = describe(s3, src, key)
        have = describe(s3, dst, key, source_etag=want["etag"])
        if have is not None:
            # A multipart copy has an ETag of its own; the bytes decide.
            have["etag"] = want["etag"]
        if have == want:
            return "identical", key, None
        if key in named:
            return "failed", key, None
        if have is None:
            return "lost", key, None
        diff = {field: (want[field], have[field]) for field in want if want[field] != have[field]}
        return "wrong", key, diff

    tally = {"identical": 0, "failed": 0, "lost": 0, "wrong": 0}
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        for verdict, key, diff in pool.map(judge, list_keys(s3, src)):
            tally[verdict] += 1
            if verdict in ("lost", "wrong"):
                print("%s: %r %s" % (verdict, key, json.dumps(diff, ensure_ascii=False)[:300] if diff else ""),
                      file=sys.stderr)
    print("identical %d, in failure files %d, lost %d, wrong %d" %
          (tally["identical"], tally["failed"], tally["lost"], tally["wrong"]))
    return 1 if tally["lost"] or tally["wrong"] else 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    seed = sub.add_parser("seed")
    seed.add_argument("--seed", type=int, required=True)
    seed.add_argument("--objects", type=int, required=True)
    seed.add_argument("--big", type=int, default=2)
    seed.add_argument("--medium", type=int, default=0)
    check = sub.add_parser("check")
    check.add_argument("--failure-file", action="append", default=[])
    args = parser.parse_args()
    if args.command == "seed":
        seed_bucket(args)
        return 0
    return check_copies(args)


if __name__ == "__main__":
    sys.exit(main())
