"""Prints the headers of HeadObject answers as the server sent them.

Usage: botocore_head.py <endpoint> <bucket> <key>..., with the credentials in
AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY. Prints one JSON object: for each
key, the headers of its answer, names lower-cased, values untouched.
"""
import json
import os
import sys

import botocore.session
from botocore.config import Config

endpoint, bucket, keys = sys.argv[1], sys.argv[2], sys.argv[3:]
client = botocore.session.get_session().create_client(
    "s3", region_name="us-east-1", endpoint_url=endpoint,
    aws_access_key_id=os.environ["AWS_ACCESS_KEY_ID"], aws_secret_access_key=os.environ["AWS_SECRET_ACCESS_KEY"],
    config=Config(s3={"addressing_style": "path"}))
print(json.dumps({key: client.head_object(Bucket=bucket, Key=key)["ResponseMetadata"]["HTTPHeaders"]
                  for key in keys}))
