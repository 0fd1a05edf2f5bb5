"""rclone_size.py: reads `rclone size --json` on stdin, prints "OBJECTS BYTES"."""
import json
import sys

d = json.load(sys.stdin)
print(d["count"], d["bytes"])
