"""null_cloud_table.py RESULTS: the table of bench/null_cloud.sh: the figures
of vantu and rclone with their ratio, whether each copied every key exactly
once, libcurl's own cost for the same requests, then a line per target saying
met or not met."""
import sys
from bench_table import print_header, read_results

FLAT_GROWTH = 0.10  # "flat": the peak at N at most 10 % above the peak at the smaller count

runs = read_results(sys.argv[1], lambda f: f["set"])
main = runs.get("main", {})
flat = runs.get("flat", {}).get("vantu")
floor = runs.get("floor", {})


def figures(f):
    n = int(f["objects"])
    secs, cpu = float(f["seconds"]), float(f["user"]) + float(f["sys"])
    src, dst = int(f["src_requests"]), int(f["dst_requests"])
    once, puts = int(f["once"]), int(f["puts"])
    return dict(
        n=n, secs=secs, objs=n / secs, cpu_ms=cpu / n * 1000, rss=int(f["tree_peak_kib"]) / 1024,
        rss1=int(f["maxrss_kib"]) / 1024, server_ms=float(f["server_s"]) / n * 1000,
        req=(src + dst) / n, src_req=src / n, dst_req=dst / n,
        put_once=once == n and puts == n and f["bad_digest"] == "0" and f["rc"] == "0" and f["completed"] == "1",
        put_text=f"once {once}/{n}, repeated {f['repeated']}, missing {f['missing']}, other keys {f['foreign']}, "
                 f"bad Content-MD5 {f['bad_digest']}, exit {f['rc']}" +
                 ("" if "finished" not in f else f", finished {f['finished']}, completed {f['completed']}"),
        src_kinds=f["src_kinds"], dst_kinds=f["dst_kinds"])


figs = {c: figures(f) for c, f in main.items()}
if set(figs) != {"vantu", "rclone"}:
    sys.exit(f"missing results: have {sorted(figs)} of vantu and rclone")
v, r = figs["vantu"], figs["rclone"]

ROWS = [("wall s", "secs", "{:.2f}"), ("objects/s", "objs", "{:.1f}"), ("CPU ms per object", "cpu_ms", "{:.3f}"),
        ("peak RSS MiB, process tree", "rss", "{:.1f}"), ("peak RSS MiB, largest process", "rss1", "{:.1f}"),
        ("server CPU ms per object", "server_ms", "{:.3f}"), ("requests per object", "req", "{:.2f}"),
        ("  source (nginx)", "src_req", "{:.2f}"), ("  destination", "dst_req", "{:.2f}")]
hdr = f"{'figure':<32}{'vantu':>10}{'rclone':>10}{'ratio':>8}"
print_header(hdr)
for name, key, fmt in ROWS:
    ratio = v[key] / r[key] if r[key] else float("nan")
    print(f"{name:<32}{fmt.format(v[key]):>10}{fmt.format(r[key]):>10}{ratio:>8.2f}")
print(f"{'every key PUT exactly once':<32}{'yes' if v['put_once'] else 'NO':>10}{'yes' if r['put_once'] else 'NO':>10}")
print()
for client, g in figs.items():
    print(f"{client:<7} source requests {g['src_kinds']}; destination {g['dst_kinds']}")
    print(f"{client:<7} copies: {g['put_text']}")
if flat:
    fl = figures(flat)
    print(f"vantu   at {fl['n']} objects: {fl['objs']:.1f} objects/s, {fl['cpu_ms']:.3f} CPU ms per object, "
          f"peak RSS {fl['rss']:.1f} MiB; copies: {fl['put_text']}")
print()

# What libcurl alone costs for the same requests is the floor under vantu's
# CPU per object, whatever it does around them.
if floor:
    print("libcurl alone, the same requests per object, unsigned and unparsed (bench/null_cloud/curl_floor.cpp):")
    print(f"  {'vantu':<42}{v['req']:.2f} requests per object, {v['cpu_ms'] / v['req']:.4f} CPU ms per request")
    for client, label in (("curl-threads-bare", "a thread per object, bare"),
                          ("curl-threads-signed-size", "a thread per object, signed-size headers"),
                          ("curl-loop-bare", "one event loop, bare"),
                          ("curl-loop-signed-size", "one event loop, signed-size headers")):
        if client not in floor:
            continue
        g = figures(floor[client])
        print(f"  {label:<42}{g['req']:.2f} requests per object, {g['cpu_ms'] / g['req']:.4f} CPU ms per request, "
              f"{g['cpu_ms']:.3f} per object ({g['objs']:.1f} objects/s); vantu / this {v['cpu_ms'] / g['cpu_ms']:.2f} x")
        print(f"  {'':<42}copies: {g['put_text']}")
    if "curl-threads-signed-size" in floor:
        shape = figures(floor["curl-threads-signed-size"])["cpu_ms"]
        print(f"  libcurl alone in vantu's shape (a thread per object, signed-size headers): {shape:.3f} CPU ms per "
              f"object, {'above' if shape > 0.15 else 'below'} the target of 0.15 ms")
    print()


# Figures of a run that did not copy every key exactly once prove nothing.
complete = v["put_once"] and r["put_once"]


def target(ok, text, needs_complete=True):
    ok = ok and (complete or not needs_complete)
    print(f"{'met' if ok else 'NOT MET':<8} {text}" +
          ("" if complete or not needs_complete else " (a run did not copy every key exactly once)"))
    return ok


print(f"Targets ({v['n']} objects; ratio = vantu / rclone in this run)")
met = [
    target(v["objs"] >= 2.5 * r["objs"], f"objects/s >= 2.5 x rclone's: {v['objs'] / r['objs']:.2f} x"),
    target(v["cpu_ms"] <= 0.33 * r["cpu_ms"], f"CPU per object <= 0.33 x rclone's: {v['cpu_ms'] / r['cpu_ms']:.2f} x"),
    target(v["cpu_ms"] <= 0.15, f"CPU per object <= 0.15 ms: {v['cpu_ms']:.3f} ms"),
    target(v["rss"] <= 128, f"peak RSS <= 128 MiB: {v['rss']:.1f} MiB"),
]
if flat:
    lo, hi = sorted([(fl["n"], fl["rss"]), (v["n"], v["rss"])])
    growth = hi[1] / lo[1] - 1
    met.append(target(growth <= FLAT_GROWTH and fl["rss"] <= 128,
                      f"peak RSS flat from {lo[0]} to {hi[0]} objects: {lo[1]:.1f} -> {hi[1]:.1f} MiB "
                      f"({growth:+.1%}, at most {FLAT_GROWTH:+.0%})"))
else:
    met.append(target(False, "peak RSS flat: not measured (BENCH_FLAT_COUNT 0 or equal to the object count)"))
met.append(target(v["put_once"] and (not flat or fl["put_once"]), "vantu PUT every key exactly once", False))
print(f"{sum(met)} of {len(met)} met")
