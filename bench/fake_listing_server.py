"""fake_listing_server.py: a loopback S3 listing server for the verify benchmark.

Serves two buckets, "src" and "dst", each of COUNT keys ("obj-000000000" ...,
no folders) that exist only as numbers: every ListObjects page (v1 with marker, v2 with
continuation-token or start-after) is made on demand, so the server holds no
key list. Every object is 1024 bytes with the same MD5 entity tag on both
sides; signatures are not checked. HEAD and GET are answered for one object
(what a client may ask besides listing). Prints its port on standard output.

With --page-delay-ms MS every listing page is answered MS milliseconds late,
as a cloud service answers a page in ~30-100 ms: the wait holds only its own
request (each connection has its own thread), so listings side by side
overlap their waits as they would against the service.

Usage: python3 fake_listing_server.py COUNT [--page-delay-ms MS]
"""
import argparse
import hashlib
import http.server
import socketserver
import time
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("count", type=int)
parser.add_argument("--page-delay-ms", type=float, default=0)
ARGS = parser.parse_args()
COUNT = ARGS.count
PAGE_DELAY_S = ARGS.page_delay_ms / 1000
WIDTH = 9
BODY = b"v" * 1024
ETAG = '"' + hashlib.md5(BODY).hexdigest() + '"'
STAMP = "2024-01-02T03:04:05.000Z"


def key_of(i):
    return "obj-%0*d" % (WIDTH, i)


def first_after(marker):
    """Index of the first key after MARKER (keys are fixed-width)."""
    if not marker or marker < "obj-":
        return 0
    if not marker.startswith("obj-"):
        return COUNT
    digits = marker[4:4 + WIDTH]
    if len(digits) < WIDTH or not digits.isdigit():
        # Compare as text against the fixed-width keys.
        lo, hi = 0, COUNT
        while lo < hi:
            mid = (lo + hi) // 2
            if key_of(mid) <= marker:
                lo = mid + 1
            else:
                hi = mid
        return lo
    i = int(digits)
    return i + 1 if marker >= key_of(i) else i


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="application/xml", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.lstrip("/").split("/", 1)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if len(parts) == 2 and parts[1]:
            headers = {"ETag": ETAG, "Last-Modified": "Tue, 02 Jan 2024 03:04:05 GMT"}
            return self.reply(200, BODY, "binary/octet-stream", headers)
        if "location" in query:
            return self.reply(200, b"<LocationConstraint/>")
        self.list_page(parts[0], query)

    def list_page(self, bucket, query):
        if PAGE_DELAY_S:
            time.sleep(PAGE_DELAY_S)
        prefix = query.get("prefix", "")
        size = min(int(query.get("max-keys", "1000") or 1000), 1000)
        v2 = query.get("list-type") == "2"
        marker = query.get("continuation-token") or query.get("start-after") if v2 else query.get("marker")
        start = first_after(marker or "")
        if prefix and not "obj-".startswith(prefix) and not prefix.startswith("obj-"):
            start = COUNT
        end = min(COUNT, start + size)
        rows = []
        for i in range(start, end):
            k = key_of(i)
            if prefix and not k.startswith(prefix):
                continue
            rows.append("<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>%s</ETag><Size>1024</Size>"
                        "<StorageClass>STANDARD</StorageClass></Contents>" % (k, STAMP, ETAG.replace('"', "&quot;")))
        truncated = end < COUNT
        head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>%s</Name><Prefix>%s</Prefix>" % (bucket, prefix)
        head += "<MaxKeys>%d</MaxKeys><IsTruncated>%s</IsTruncated>" % (size, "true" if truncated else "false")
        if truncated and end > start:
            last = key_of(end - 1)
            head += ("<NextContinuationToken>%s</NextContinuationToken><KeyCount>%d</KeyCount>" % (last, len(rows))
                     if v2 else "<NextMarker>%s</NextMarker>" % last)
        self.reply(200, (head + "".join(rows) + "</ListBucketResult>").encode())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
