"""Signs requests with botocore's SigV4 signer at a fixed time.

Reads a JSON list of requests on standard input, each
{"method", "url", "headers": {name: value}, "payload_hash", "date", "region",
"access_key", "secret_key"}, and prints a JSON list of Authorization values.
"""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    creds = Credentials(case["access_key"], case["secret_key"])
    auth = S3SigV4Auth(creds, "s3", case["region"])
    request = AWSRequest(method=case["method"], url=case["url"], headers=dict(case["headers"]), data=b"")
    unsigned = case["payload_hash"] == "UNSIGNED-PAYLOAD"
    fixed = datetime.datetime.strptime(case["date"], "%Y%m%dT%H%M%SZ")
    with mock.patch("botocore.auth.datetime") as clock, \
            mock.patch.object(S3SigV4Auth, "_should_sha256_sign_payload", return_value=not unsigned):
        clock.datetime.utcnow.return_value = fixed
        auth.add_auth(request)
    return request.headers["Authorization"]


print(json.dumps([sign(case) for case in json.load(sys.stdin)]))
