// latency_server.js PORT DELAY_MS OBJECTS SIZE: an S3-protocol server on
// loopback that answers every request DELAY_MS after it arrived, as a cloud
// across a real network would, and costs next to nothing itself.
//
// Bucket "src" holds OBJECTS keys obj-0000000 ... of SIZE bytes each, every
// one with one tag (sent as x-amz-tagging-count) and a fixed Last-Modified;
// its listing (version 1 or 2) is computed from the marker. Every other
// bucket is a destination that keeps, per key, the PUT count, the MD5 of the
// bytes and the tagging header. Signatures are not checked.
//
// GET /_latency/stats?bucket=B[&reset] reports, as JSON, the requests since
// the last reset and, for B against the source: keys PUT once, keys PUT more
// than once, keys missing, keys with wrong bytes or tags; per key, the most
// of its source reads that were in flight at once and the time from its
// first request to its PUT's answer.
"use strict";
const http = require("http");
const crypto = require("crypto");

const [port, delayMs, objects, size] = process.argv.slice(2).map(Number);
const LAST_MODIFIED = "Mon, 01 Jan 2024 00:00:00 GMT";
const LISTED_TIME = "2024-01-01T00:00:00.000Z";

// Flat keys: a listing with a delimiter needs no common prefixes.
const keyOf = (i) => "obj-" + String(i).padStart(7, "0");
const indexOf = (key) => (/^obj-\d{7}$/.test(key) ? Number(key.slice(4)) : -1);
const bodyOf = (key) => Buffer.alloc(size, key + "|");
const tagOf = (key) => ({ k: "v" + key.slice(4) });
const md5 = (b) => crypto.createHash("md5").update(b).digest("hex");
const etags = new Map();
const etagOf = (key) => {
  if (!etags.has(key)) etags.set(key, md5(bodyOf(key)));
  return etags.get(key);
};
const xmlEscape = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

let stats;
function reset() {
  stats = { requests: 0, kinds: {}, keys: new Map(), buckets: new Map(), first: 0, last: 0 };
}
reset();

// What one key saw: its source reads (start, end) and its PUT's end.
function keyStats(key) {
  if (!stats.keys.has(key)) stats.keys.set(key, { reads: [], first: Infinity, putEnd: 0 });
  return stats.keys.get(key);
}

// The destination must pass for NUV, whose answers name it as their server.
function send(res, status, headers, body) {
  headers.Server = "nuv";
  res.writeHead(status, headers);
  res.end(body);
}

function listing(url, res) {
  const q = url.searchParams;
  const v2 = q.get("list-type") === "2";
  const after = v2 ? q.get("continuation-token") || q.get("start-after") || "" : q.get("marker") || "";
  const prefix = q.get("prefix") || "";
  const max = Math.min(Number(q.get("max-keys") || 1000), 1000);
  // The first index whose key sorts after the marker (keys are fixed-width).
  let lo = 0, hi = objects;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (keyOf(mid) > after) hi = mid; else lo = mid + 1;
  }
  const keys = [];
  for (let i = lo; i < objects && keys.length < max; ++i) if (keyOf(i).startsWith(prefix)) keys.push(keyOf(i));
  const truncated = keys.length > 0 && indexOf(keys[keys.length - 1]) < objects - 1;
  let xml = '<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
    `<Name>src</Name><Prefix>${xmlEscape(prefix)}</Prefix><MaxKeys>${max}</MaxKeys>` +
    `<IsTruncated>${truncated}</IsTruncated>`;
  if (v2) {
    xml += `<KeyCount>${keys.length}</KeyCount>`;
    if (truncated) xml += `<NextContinuationToken>${keys[keys.length - 1]}</NextContinuationToken>`;
  } else {
    xml += `<Marker>${xmlEscape(after)}</Marker>`;
    if (truncated) xml += `<NextMarker>${keys[keys.length - 1]}</NextMarker>`;
  }
  for (const k of keys)
    xml += `<Contents><Key>${k}</Key><LastModified>${LISTED_TIME}</LastModified><ETag>"${etagOf(k)}"</ETag>` +
      `<Size>${size}</Size><StorageClass>STANDARD</StorageClass></Contents>`;
  xml += "</ListBucketResult>";
  send(res, 200, { "Content-Type": "application/xml" }, xml);
}

function emptyListing(res) {
  send(res, 200, { "Content-Type": "application/xml" },
    '<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
    "<Name>dst</Name><Prefix></Prefix><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated></ListBucketResult>");
}

function sourceObject(req, url, key, res, done) {
  const q = url.searchParams;
  if (indexOf(key) < 0 || indexOf(key) >= objects) return send(res, 404, {}, "");
  const ks = keyStats(key);
  const read = { start: done.arrived, end: 0 };
  ks.reads.push(read);
  ks.first = Math.min(ks.first, done.arrived);
  done.after = () => { read.end = performance.now(); };
  if (q.has("tagging")) {
    const [k, v] = Object.entries(tagOf(key))[0];
    return send(res, 200, { "Content-Type": "application/xml" },
      '<?xml version="1.0" encoding="UTF-8"?>\n<Tagging xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
      `<TagSet><Tag><Key>${k}</Key><Value>${v}</Value></Tag></TagSet></Tagging>`);
  }
  if (q.has("acl"))
    return send(res, 200, { "Content-Type": "application/xml" },
      '<?xml version="1.0" encoding="UTF-8"?>\n<AccessControlPolicy xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
      "<Owner><ID>bench</ID><DisplayName>bench</DisplayName></Owner><AccessControlList><Grant>" +
      '<Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser"><ID>bench</ID>' +
      "<DisplayName>bench</DisplayName></Grantee><Permission>FULL_CONTROL</Permission></Grant></AccessControlList>" +
      "</AccessControlPolicy>");
  const headers = {
    "Content-Type": "binary/octet-stream", ETag: `"${etagOf(key)}"`, "Last-Modified": LAST_MODIFIED,
    "x-amz-tagging-count": "1", "Accept-Ranges": "bytes",
  };
  const body = bodyOf(key);
  const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || "");
  if (range && size > 0) {
    const first = Number(range[1]);
    const last = Math.min(range[2] === "" ? size - 1 : Number(range[2]), size - 1);
    if (first >= size) return send(res, 416, { "Content-Range": `bytes */${size}` }, "");
    headers["Content-Range"] = `bytes ${first}-${last}/${size}`;
    headers["Content-Length"] = last - first + 1;
    return send(res, 206, headers, req.method === "HEAD" ? undefined : body.subarray(first, last + 1));
  }
  headers["Content-Length"] = size;
  send(res, 200, headers, req.method === "HEAD" ? undefined : body);
}

function destinationPut(req, bucket, key, body, res, done) {
  if (!stats.buckets.has(bucket)) stats.buckets.set(bucket, new Map());
  const stored = stats.buckets.get(bucket);
  const digest = md5(body);
  const entry = stored.get(key) || { puts: 0 };
  entry.puts += 1;
  entry.md5 = digest;
  entry.tagging = req.headers["x-amz-tagging"] || "";
  stored.set(key, entry);
  done.after = () => { keyStats(key).putEnd = performance.now(); };
  send(res, 200, { ETag: `"${digest}"` }, "");
}

function report(url, res) {
  const bucket = url.searchParams.get("bucket") || "";
  const stored = stats.buckets.get(bucket) || new Map();
  let once = 0, repeated = 0, missing = 0, wrongBytes = 0, wrongTags = 0;
  for (let i = 0; i < objects; ++i) {
    const key = keyOf(i), e = stored.get(key);
    if (!e) { ++missing; continue; }
    if (e.puts === 1) ++once; else ++repeated;
    if (e.md5 !== etagOf(key)) ++wrongBytes;
    const [k, v] = Object.entries(tagOf(key))[0];
    if (new URLSearchParams(e.tagging).get(k) !== v) ++wrongTags;
  }
  // Per key: the most source reads in flight at once, and its span.
  const overlap = {}, spans = [];
  for (const ks of stats.keys.values()) {
    const edges = [];
    for (const r of ks.reads) edges.push([r.start, 1], [r.end || r.start, -1]);
    edges.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    let now = 0, most = 0;
    for (const [, d] of edges) { now += d; most = Math.max(most, now); }
    overlap[most] = (overlap[most] || 0) + 1;
    if (ks.putEnd) spans.push(ks.putEnd - ks.first);
  }
  spans.sort((a, b) => a - b);
  const sum = spans.reduce((a, b) => a + b, 0);
  const body = JSON.stringify({
    requests: stats.requests, kinds: stats.kinds, once, repeated, missing, wrong_bytes: wrongBytes,
    wrong_tags: wrongTags, reads_in_flight_per_key: overlap, keys_timed: spans.length,
    key_ms_mean: spans.length ? sum / spans.length : 0, key_ms_p50: spans[spans.length >> 1] || 0,
    key_ms_p99: spans[Math.floor(spans.length * 0.99)] || 0, key_ms_sum: sum,
    span_ms: stats.last - stats.first, delay_ms: delayMs,
  });
  if (url.searchParams.has("reset")) reset();
  send(res, 200, { "Content-Type": "application/json" }, body);
}

function kindOf(req, url, key) {
  const q = url.searchParams;
  if (!key) return req.method + (q.has("location") ? " location" : " bucket");
  if (q.has("tagging")) return req.method + " tagging";
  if (q.has("acl")) return req.method + " acl";
  if (q.has("uploads") || q.has("uploadId")) return req.method + " multipart";
  return req.method + " object";
}

const server = http.createServer((req, res) => {
  const arrived = performance.now();
  const url = new URL(req.url, "http://localhost");
  const path = decodeURIComponent(url.pathname);
  if (path === "/_latency/stats") return report(url, res);
  const slash = path.indexOf("/", 1);
  const bucket = slash < 0 ? path.slice(1) : path.slice(1, slash);
  const key = slash < 0 ? "" : path.slice(slash + 1);
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const kind = kindOf(req, url, key);
    stats.requests += 1;
    stats.kinds[kind] = (stats.kinds[kind] || 0) + 1;
    if (!stats.first) stats.first = arrived;
    const done = { arrived, after: null };
    const answer = () => {
      if (!key) {
        if (req.method === "HEAD") return send(res, 200, {}, undefined);
        if (url.searchParams.has("location"))
          return send(res, 200, { "Content-Type": "application/xml" },
            '<?xml version="1.0" encoding="UTF-8"?>\n<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/"></LocationConstraint>');
        if (req.method === "PUT") return send(res, 200, {}, "");
        return bucket === "src" ? listing(url, res) : emptyListing(res);
      }
      if (bucket === "src") {
        if (req.method !== "GET" && req.method !== "HEAD") return send(res, 405, {}, "");
        return sourceObject(req, url, key, res, done);
      }
      if (req.method === "PUT" && !url.searchParams.has("tagging") && !url.searchParams.has("acl"))
        return destinationPut(req, bucket, key, Buffer.concat(chunks), res, done);
      if (req.method === "PUT") return send(res, 200, {}, "");
      const e = (stats.buckets.get(bucket) || new Map()).get(key);
      if (!e) return send(res, 404, { "Content-Type": "application/xml" },
        "<Error><Code>NoSuchKey</Code><Message>none</Message></Error>");
      return send(res, 200, { ETag: `"${e.md5}"`, "Last-Modified": LAST_MODIFIED, "Content-Length": size }, undefined);
    };
    res.on("finish", () => {
      stats.last = performance.now();
      if (done.after) done.after();
    });
    setTimeout(answer, Math.max(0, arrived + delayMs - performance.now()));
  });
});
server.keepAliveTimeout = 600000;
server.headersTimeout = 610000;
server.requestTimeout = 0;
server.maxRequestsPerSocket = 0;
server.listen(port, "127.0.0.1");
