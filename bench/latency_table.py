"""latency_table.py RESULTS: the table of bench/latency.sh from its result lines
(one JSON object per run: client, in flight, delay, objects, the measure.py
line and the latency server's report)."""
import json, sys


def figures(line):
    out = {}
    for part in line.split():
        name, _, value = part.partition("=")
        out[name] = value
    return out


rows = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
head = (f"{'client':7} {'inflight':>8} {'delay':>6} {'objects':>7} {'obj/s':>8} {'floor':>7} {'RT/obj':>6} "
        f"{'req/obj':>7} {'busy':>12} {'CPU ms/obj':>10} {'peak RSS':>9} {'reads at once':>20} "
        f"{'once/rep/miss':>14} {'bytes,tags':>11} ok")
print(head)
by_case = {}
for r in rows:
    m, s = figures(r["measure"]), r["server"]
    n, delay, inflight = r["objects"], r["delay_ms"], r["inflight"]
    seconds = float(m.get("seconds", "nan"))
    rate = n / seconds if seconds > 0 else 0
    floor = inflight / (2 * delay / 1000) if delay else 0
    rt = s["key_ms_mean"] / delay if delay else 0
    busy = s["key_ms_sum"] / s["span_ms"] if s["span_ms"] else 0
    cpu = (float(m.get("user", 0)) + float(m.get("sys", 0))) * 1000 / n
    rss = int(m.get("tree_peak_kib", 0)) / 1024
    reads = ",".join(f"{k}:{v}" for k, v in sorted(s["reads_in_flight_per_key"].items(), key=lambda kv: int(kv[0])))
    right = s["once"] == n and s["wrong_bytes"] == 0
    tags_right = s["wrong_tags"] == 0
    print(f"{r['client']:7} {inflight:>8} {delay:>4}ms {n:>7} {rate:>8.1f} {floor:>7.0f} {rt:>6.2f} "
          f"{s['requests'] / n:>7.2f} {busy:>6.1f}={100 * busy / inflight:>4.0f}% {cpu:>10.3f} {rss:>7.0f}Mi "
          f"{reads:>20} {s['once']:>5}/{s['repeated']}/{s['missing']:<4} "
          f"{'right' if s['wrong_bytes'] == 0 else 'WRONG':>5},{'right' if tags_right else 'no':>5} "
          f"{'yes' if right and r['completed'] else 'NO'}")
    by_case.setdefault(inflight, {})[r["client"]] = rate
print()
for inflight, rates in sorted(by_case.items()):
    if rates.get("rclone") and "vantu" in rates:
        print(f"{inflight} in flight: vantu / rclone objects/s = {rates['vantu'] / rates['rclone']:.2f}")
print("RT/obj: a key's mean time from its first request to its PUT's answer, in delays; busy: the keys'"
      " summed times over the run's span (mean keys in flight); reads at once: keys by the most of their"
      " source reads in flight together; bytes,tags: of the keys PUT (rclone copies no tags).")
