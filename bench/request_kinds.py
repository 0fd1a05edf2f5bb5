"""request_kinds.py LOG FIRST [--bucket-acl]: requests seen by the fronts from
line FIRST of the access log on, by kind; --bucket-acl counts GET ?acl on a
bucket as GETbucketacl instead of LIST."""
import collections, re, sys
path, first = sys.argv[1], int(sys.argv[2])
bucket_acl = "--bucket-acl" in sys.argv[3:]
kinds = collections.Counter()
line_re = re.compile(r'"(\w+) (\S+) HTTP/[\d.]+" (\d+)')
with open(path, errors="replace") as f:
    for n, line in enumerate(f):
        if n < first:
            continue
        m = line_re.search(line)
        if not m:
            kinds["other"] += 1
            continue
        method, target, status = m.groups()
        path_part, _, query = target.partition("?")
        q = set(p.split("=")[0] for p in query.split("&") if p)
        key = path_part.strip("/").count("/") >= 1
        if bucket_acl and method == "GET" and not key and "acl" in q: kind = "GETbucketacl"
        elif method == "GET" and not key: kind = "LIST"
        elif method == "GET" and "tagging" in q: kind = "GETtag"
        elif method == "GET" and "acl" in q: kind = "GETacl"
        elif method == "PUT" and "partNumber" in q: kind = "PUTpart"
        elif method == "POST" and "uploads" in q: kind = "POSTinit"
        elif method == "POST" and "uploadId" in q: kind = "POSTdone"
        else: kind = method
        if not status.startswith("2"): kind += "!" + status
        kinds[kind] += 1
total = sum(kinds.values())
print(f"requests={total} kinds=" + ",".join(f"{k}:{v}" for k, v in sorted(kinds.items())))
