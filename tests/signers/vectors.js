// Prints reference signatures made by the official Node.js SDKs of OSS,
// COS and OBS, each through its own request-signing code, for a table of
// fixed requests. The C++ signers must reproduce every one of them.
//
//   node vectors.js > signer_vectors.json
//
// Each vector carries the request as the signer sees it (method, bucket,
// raw key, raw query pairs, headers as sent) and the SDK's results.
'use strict';

const OSS = require('ali-oss');
const signUtils = require('ali-oss/lib/common/signUtils');
const { createRequest } = require('ali-oss/lib/common/utils/createRequest');
const COS = require('cos-nodejs-sdk-v5');
const ObsClient = require('esdk-obs-nodejs');

const FIXED_TIME = Date.UTC(2024, 4, 1, 10, 20, 30);  // 2024-05-01T10:20:30Z
const ACCESS_KEY = 'AKIDvantuEXAMPLE';
const SECRET_KEY = 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY';

const ODD_KEYS = {
  plain: 'plain.txt',
  symbols: 'dir/with space+plus%25percent&amp=eq~tilde.bin',
  unicode: 'ключ/日本語 ~tilde (1).txt',
  slashes: 'multi//slash/./dot/../end/',
  marks: "a!b'c(d)e*f?g#h,i;j:k@l$m.data",
};

const pairs = obj => Object.entries(obj || {}).map(([k, v]) => [k, v === null || v === undefined ? '' : String(v)]);

// Runs `fn` while every `new Date()` and Date.now() read the fixed time.
function atFixedTime(fn) {
  const RealDate = Date;
  global.Date = class extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(FIXED_TIME);
      else super(...args);
    }
    static now() {
      return FIXED_TIME;
    }
  };
  try {
    return fn();
  } finally {
    global.Date = RealDate;
  }
}

// --- OSS: the request builder of ali-oss, in V1 and V4 mode ---------------

const OSS_BUCKET = 'vantu-src';
const OSS_REGION = 'oss-cn-hangzhou';
const OSS_HOST = `${OSS_BUCKET}.${OSS_REGION}.aliyuncs.com`;

// As ali-oss's own operations build them: sub-resources in `subres` (the
// only query parameters V1 signs), listing parameters in `query`.
const OSS_CASES = [
  { name: 'get plain', method: 'GET', object: ODD_KEYS.plain },
  { name: 'head symbols', method: 'HEAD', object: ODD_KEYS.symbols },
  { name: 'object meta unicode', method: 'HEAD', object: ODD_KEYS.unicode, subres: { objectMeta: '' } },
  { name: 'object acl slashes', method: 'GET', object: ODD_KEYS.slashes, subres: 'acl' },
  { name: 'object tagging marks', method: 'GET', object: ODD_KEYS.marks, subres: 'tagging' },
  { name: 'bucket acl', method: 'GET', subres: 'acl' },
  {
    name: 'list page',
    method: 'GET',
    query: { prefix: 'dir/ä b', marker: 'a+b&c=d', 'max-keys': 1000, 'encoding-type': 'url' },
  },
  {
    name: 'ranged get with response headers',
    method: 'GET',
    object: ODD_KEYS.unicode,
    subres: {
      'response-content-type': 'text/plain; charset=utf-8',
      'response-content-disposition': 'attachment; filename="a b.txt"',
      versionId: 'CAEQNhiBgMDJgZCA0BYiIDc4MGZjZGI2OTBjOTRmNTE5NmU5NmFmZjY1MmI3',
    },
    headers: { Range: 'bytes=0-99' },
  },
  {
    name: 'upload part',
    method: 'PUT',
    object: ODD_KEYS.symbols,
    subres: { partNumber: 3, uploadId: '0004B9894A22E5B1888A1E29F823~x' },
    headers: { 'Content-MD5': 'XUFAKrxLKna5cZ2REBfFkg==', 'Content-Type': 'application/octet-stream' },
  },
  {
    name: 'put with metadata',
    method: 'PUT',
    object: ODD_KEYS.marks,
    headers: {
      'Content-Type': 'text/plain',
      'x-oss-meta-Color': '  blue sky ',
      'X-OSS-Meta-author': 'ann',
      'x-oss-storage-class': 'IA',
      'x-oss-object-acl': 'public-read',
      'x-oss-tagging': 'a=1&b=x%20y',
    },
  },
];

function ossClient(v4) {
  return new OSS({
    accessKeyId: ACCESS_KEY,
    accessKeySecret: SECRET_KEY,
    region: OSS_REGION,
    bucket: OSS_BUCKET,
    authorizationV4: v4,
  });
}

function ossVector(client, c, v4, additionalHeaders) {
  const headers = Object.assign({}, c.headers);
  if (additionalHeaders) headers.host = OSS_HOST;
  const params = {
    method: c.method,
    bucket: OSS_BUCKET,
    object: c.object,
    subres: c.subres,
    query: c.query,
    headers,
    additionalHeaders,
  };
  const request = atFixedTime(() => createRequest.call(client, params));
  const sent = Object.assign({}, request.params.headers);
  const authorization = sent.authorization;
  delete sent.authorization;
  delete sent['User-Agent'];  // differs per machine; neither signature covers it
  const subres = typeof c.subres === 'string' ? { [c.subres]: '' } : c.subres;
  const vector = {
    name: c.name,
    method: c.method,
    bucket: OSS_BUCKET,
    key: c.object || '',
    query: pairs(Object.assign({}, subres, c.query)),
    headers: pairs(sent),
    authorization,
  };
  if (v4) {
    vector.region = OSS_REGION.replace(/^oss-/, '');
    vector.additional_headers = additionalHeaders || [];
  } else {
    vector.string_to_sign = signUtils.buildCanonicalString(c.method, client._getResource(params), {
      headers: sent,
      parameters: c.subres,
    });
  }
  return vector;
}

function ossVectors() {
  const v1 = ossClient(false);
  const v4 = ossClient(true);
  return {
    oss_v1: OSS_CASES.map(c => ossVector(v1, c, false)),
    oss_v4: OSS_CASES.flatMap(c => {
      const additional = ['Host', 'x-oss-date', 'Content-Type'].concat(c.headers && c.headers.Range ? ['range'] : []);
      const plain = ossVector(v4, c, true);
      const extended = ossVector(v4, c, true, additional);
      extended.name += ' (additional headers)';
      return [plain, extended];
    }),
  };
}

// --- COS: COS.getAuthorization, the SDK's request signer --------------------

const COS_BUCKET = 'vantu-1250000000';
const COS_HOST = `${COS_BUCKET}.cos.ap-guangzhou.myqcloud.com`;
const COS_KEY_TIME = '1714558830;1714559730';

const COS_CASES = [
  { name: 'head plain', method: 'HEAD', key: ODD_KEYS.plain, headers: { Host: COS_HOST } },
  {
    name: 'ranged get with response headers',
    method: 'GET',
    key: ODD_KEYS.symbols,
    query: { 'response-content-type': 'text/plain; charset=utf-8', 'response-cache-control': 'no-cache' },
    headers: { Host: COS_HOST, Range: 'bytes=0-99', 'User-Agent': 'vantu' },
  },
  {
    name: 'list page',
    method: 'GET',
    key: '',
    query: { prefix: 'dir/ä b', marker: 'a+b&c=d', 'max-keys': '1000', 'encoding-type': 'url' },
    headers: { Host: COS_HOST },
  },
  { name: 'object acl unicode', method: 'GET', key: ODD_KEYS.unicode, query: { acl: '' }, headers: { Host: COS_HOST } },
  { name: 'object tagging slashes', method: 'GET', key: ODD_KEYS.slashes, query: { tagging: '' }, headers: { Host: COS_HOST } },
  { name: 'bucket acl', method: 'GET', key: '', query: { acl: '' }, headers: { Host: COS_HOST } },
  {
    name: 'upload part',
    method: 'PUT',
    key: ODD_KEYS.marks,
    query: { partNumber: '3', uploadId: '1585130821cbb7df1d11846c073ad648e8f33b087cec2381df437acdc833cf654b9ecc6361' },
    headers: { Host: COS_HOST, 'Content-MD5': 'XUFAKrxLKna5cZ2REBfFkg==', 'Content-Length': '5' },
  },
  {
    name: 'put with metadata',
    method: 'PUT',
    key: ODD_KEYS.unicode,
    headers: {
      Host: COS_HOST,
      'Content-Type': 'text/plain',
      'x-cos-meta-Color': 'blue sky',
      'x-cos-meta-name': 'ü ä/+&=',
      'X-Cos-Storage-Class': 'STANDARD_IA',
      'x-cos-acl': 'public-read',
      'X-Custom-Header': 'not signed',
      'x-cos-tagging': 'a=1&b=x%20y',
    },
  },
  {
    name: 'path style',
    method: 'GET',
    key: ODD_KEYS.symbols,
    bucketInPath: true,
    headers: { Host: '127.0.0.1:18080' },
  },
  { name: 'leading slash key', method: 'GET', key: '/leading/slash', headers: { Host: COS_HOST } },
  {
    name: 'ranged get pinned to an etag',
    method: 'GET',
    key: ODD_KEYS.unicode,
    headers: { Host: COS_HOST, Range: 'bytes=5242880-10485759', 'If-Match': '"9B2CF535F27731C974343645A3985328"' },
  },
];

function cosVectors() {
  return COS_CASES.map(c => {
    const pathname = '/' + (c.bucketInPath ? `${COS_BUCKET}/` : '') + c.key;
    const authorization = COS.getAuthorization({
      SecretId: ACCESS_KEY,
      SecretKey: SECRET_KEY,
      Method: c.method,
      Pathname: pathname,
      Query: c.query,
      Headers: c.headers,
      KeyTime: COS_KEY_TIME,
    });
    return {
      name: c.name,
      method: c.method,
      bucket: COS_BUCKET,
      key: c.key,
      bucket_in_path: !!c.bucketInPath,
      pathname,
      query: pairs(c.query),
      headers: pairs(c.headers),
      key_time: COS_KEY_TIME,
      authorization,
    };
  });
}

// --- OBS: the SDK's request builder and its header signer -------------------

const OBS_BUCKET = 'vantu-src';

const OBS_CASES = [
  { name: 'head bucket', method: 'HeadBucket', params: {} },
  {
    name: 'list page',
    method: 'ListObjects',
    params: { Prefix: 'dir/ä b', Marker: 'a+b&c=d', MaxKeys: 1000, EncodingType: 'url' },
  },
  { name: 'head symbols', method: 'GetObjectMetadata', params: { Key: ODD_KEYS.symbols } },
  {
    name: 'ranged get with response headers',
    method: 'GetObject',
    params: {
      Key: ODD_KEYS.unicode,
      Range: 'bytes=0-99',
      ResponseContentType: 'text/plain; charset=utf-8',
      ResponseContentDisposition: 'attachment; filename="a b.txt"',
      VersionId: 'G001117FCE89978B0000401205D5DC9A',
    },
  },
  { name: 'object acl slashes', method: 'GetObjectAcl', params: { Key: ODD_KEYS.slashes } },
  { name: 'object tagging marks', method: 'GetObjectTagging', params: { Key: ODD_KEYS.marks } },
  { name: 'bucket acl', method: 'GetBucketAcl', params: {} },
  {
    name: 'upload part',
    method: 'UploadPart',
    params: { Key: ODD_KEYS.symbols, PartNumber: 3, UploadId: '00000188E2A6C3E7~x', ContentMD5: 'XUFAKrxLKna5cZ2REBfFkg==' },
  },
  {
    name: 'put with metadata',
    method: 'PutObject',
    params: {
      Key: ODD_KEYS.marks,
      ContentType: 'text/plain',
      Metadata: { Color: '  blue sky ', author: 'ann' },
      StorageClass: 'WARM',
      ACL: 'public-read',
    },
  },
];

function queryPairs(urlPath) {
  if (!urlPath) return [];
  return urlPath
    .slice(1)
    .split('&')
    .map(item => {
      const at = item.indexOf('=');
      return at < 0
        ? [decodeURIComponent(item), '']
        : [decodeURIComponent(item.slice(0, at)), decodeURIComponent(item.slice(at + 1))];
    });
}

// The client configures itself asynchronously: wait until it has.
async function obsVectors() {
  const client = new ObsClient({
    access_key_id: ACCESS_KEY,
    secret_access_key: SECRET_KEY,
    server: 'https://obs.cn-north-4.myhuaweicloud.com',
    signature: 'obs',
  });
  const util = client.util;
  for (let i = 0; i < 100 && !util.signatureContext; ++i) await new Promise(resolve => setImmediate(resolve));
  if (!util.signatureContext) throw new Error('the OBS client did not configure itself');
  return OBS_CASES.map(c => {
    const opt = util.makeParam(c.method, Object.assign({ Bucket: OBS_BUCKET }, c.params));
    if (opt.err) throw new Error(`${c.name}: ${opt.err}`);
    opt.headers.Date = new Date(FIXED_TIME).toUTCString();
    util.doAuth(opt, c.method, util.signatureContext);
    const sent = Object.assign({}, opt.headers);
    const authorization = sent.Authorization;
    delete sent.Authorization;
    return {
      name: c.name,
      method: opt.method,
      bucket: OBS_BUCKET,
      key: c.params.Key || '',
      query: queryPairs(opt.urlPath),
      headers: pairs(sent),
      authorization,
    };
  });
}

async function main() {
  const vectors = Object.assign({ access_key: ACCESS_KEY, secret_key: SECRET_KEY }, ossVectors(), {
    cos: cosVectors(),
    obs: await obsVectors(),
  });
  process.stdout.write(JSON.stringify(vectors, null, 1) + '\n');
}

main().catch(error => {
  console.error(error);
  process.exit(1);
});
