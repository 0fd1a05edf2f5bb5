"""least_cost.py: reads measure.py lines on stdin and prints the least wall
time and the least CPU time among them ("WALL CPU")."""
import sys

rows = [dict(kv.split("=") for kv in l.split()) for l in sys.stdin if l.strip()]
wall = min(float(r["seconds"]) for r in rows)
cpu = min(float(r["user"]) + float(r["sys"]) for r in rows)
print("%.3f %.3f" % (wall, cpu))
