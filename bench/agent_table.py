"""agent_table.py RESULTS THREADS PART_MIB: the table of bench_agent.sh."""
import sys
from bench_table import client_figures, print_header, print_request_kinds, print_summary, print_verdicts, read_results
threads, part_mib = int(sys.argv[2]), int(sys.argv[3])
rows = read_results(sys.argv[1], lambda f: f["set"])

def figures(f):
    secs = float(f["seconds"]) - float(f.get("base_seconds", 0))
    cpu = float(f["user"]) + float(f["sys"]) - float(f.get("base_cpu", 0))
    objs, size = int(f["want_objects"]), int(f["want_bytes"])
    return dict(secs=secs, objs=objs / secs, mib=size / 2**20 / secs, cpu=cpu,
                cpu_k=cpu / objs * 1000, cpu_g=cpu / (size / 2**30), rss=int(f["maxrss_kib"]) / 1024,
                reqs=int(f["requests"]), rps=int(f["requests"]) / secs,
                ok=int(f["dest_objects"]) == objs and int(f["dest_bytes"]) == size, kinds=f["kinds"])

rss_limit = threads * part_mib + 64
hdr = (f"{'set':<6}{'client':>7} |{'seconds':>8}{'obj/s':>8}{'MiB/s':>8}{'req':>7}{'req/s':>7} |"
       f"{'CPU s':>7}{'s/1k obj':>9}{'s/GiB':>7} |{'peak RSS MiB':>13} | copy")
print_header(hdr)
warns = 0
verdicts = []
order = [s for s in ("small", "large", "mixed") if s in rows]
for s in order:
    r = rows[s]
    figs, w = client_figures(s, r, figures, lambda g: (
        f"{g['secs']:>8.2f}{g['objs']:>8.1f}{g['mib']:>8.1f}{g['reqs']:>7}{g['rps']:>7.0f} |"
        f"{g['cpu']:>7.2f}{g['cpu_k']:>9.3f}{g['cpu_g']:>7.2f} |{g['rss']:>13.1f} | "))
    warns += w
    if len(figs) == 2:
        o, c = figs["vantu"], figs["rclone"]
        print(f"{s:<6}{'ratio':>7} |{o['secs'] / c['secs']:>8.2f}{o['objs'] / c['objs']:>8.2f}{o['mib'] / c['mib']:>8.2f}"
              f"{o['reqs'] / c['reqs']:>7.2f}{o['rps'] / c['rps']:>7.2f} |{o['cpu'] / c['cpu']:>7.2f}"
              f"{o['cpu_k'] / c['cpu_k']:>9.2f}{o['cpu_g'] / c['cpu_g']:>7.2f} |{o['rss'] / c['rss']:>13.2f} |")
        if s == "small":
            ratio = o["cpu_k"] / c["cpu_k"]
            verdicts.append((f"CPU per 1000 objects (small set) <= 1/3 of rclone's: ratio {ratio:.2f}", ratio <= 1 / 3))
        if s == "large":
            ratio = o["cpu_g"] / c["cpu_g"]
            verdicts.append((f"CPU per GiB (large set) <= 1/3 of rclone's: ratio {ratio:.2f}", ratio <= 1 / 3))
    if "vantu" in figs:
        verdicts.append((f"peak RSS ({s}) <= {threads} x {part_mib} MiB + 64 MiB = {rss_limit} MiB: "
                         f"{figs['vantu']['rss']:.1f} MiB", figs["vantu"]["rss"] <= rss_limit))
print()
for s in order:
    print_request_kinds(s, rows[s])
for s in order:
    v = rows[s].get("vantu")
    if v and int(v.get("sub_batches", threads)) < threads:
        print(f"note: {s}: the Agent ran {v['sub_batches']} threads for {v['want_objects']} keys,"
              f" so only {v['sub_batches']} of its {threads} threads worked (rclone ran {threads} transfers).")
print()
warns += print_verdicts(verdicts)
print()
print("ratio = ours / rclone. CPU = user + system seconds of the client; rclone's start-up cost is taken off.")
print("Ours: one in-process Agent.process_entries() batch, listing included, process start excluded.")
print("req = requests through the nginx fronts (LIST, HEAD, GET, GETtag, GETacl, PUT, PUTpart, POSTinit/done).")
print_summary(warns)
