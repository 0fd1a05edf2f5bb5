"""migration_table.py RESULTS PART_MIB: the table of bench_migration.sh."""
import math, sys
from bench_table import client_figures, print_header, print_request_kinds, print_summary, print_verdicts, read_results
part = int(sys.argv[2]) << 20
rows = read_results(sys.argv[1], lambda f: f["set"])

def figures(f):
    secs = float(f["seconds"])
    cpu = float(f["user"]) + float(f["sys"])
    objs, size = int(f["want_objects"]), int(f["want_bytes"])
    return dict(secs=secs, objs=objs / secs, mib=size / 2**20 / secs, cpu=cpu, cpu_k=cpu / objs * 1000,
                cpu_g=cpu / (size / 2**30), rss=int(f["tree_peak_kib"]) / 1024, rss1=int(f["maxrss_kib"]) / 1024,
                reqs=int(f["requests"]), rps=int(f["requests"]) / secs, kinds=f["kinds"],
                ok=int(f["dest_objects"]) == objs and int(f["dest_bytes"]) == size and int(f["finished"]) == objs,
                want_objs=objs, size=size)

hdr = (f"{'set':<6}{'client':>7} |{'wall s':>8}{'obj/s':>8}{'req':>7}{'req/s':>7}{'MiB/s':>8} |"
       f"{'CPU s':>7}{'s/1k obj':>9}{'s/GiB':>8} |{'RSS MiB':>8}{'(1 proc)':>9} | copy")
print_header(hdr)
warns = 0
verdicts = []
order = [s for s in ("small", "large") if s in rows]
figs_all = {}
for s in order:
    r = rows[s]
    figs, w = client_figures(s, r, figures, lambda g: (
        f"{g['secs']:>8.2f}{g['objs']:>8.1f}{g['reqs']:>7}{g['rps']:>7.0f}{g['mib']:>8.1f} |"
        f"{g['cpu']:>7.2f}{g['cpu_k']:>9.3f}{g['cpu_g']:>8.2f} |{g['rss']:>8.1f}{g['rss1']:>9.1f} |"
        " "))
    figs_all[s] = figs
    warns += w
    if len(figs) == 2:
        o, c = figs["vantu"], figs["rclone"]
        print(f"{s:<6}{'ratio':>7} |{o['secs'] / c['secs']:>8.2f}{o['objs'] / c['objs']:>8.2f}{o['reqs'] / c['reqs']:>7.2f}"
              f"{o['rps'] / c['rps']:>7.2f}{o['mib'] / c['mib']:>8.2f} |{o['cpu'] / c['cpu']:>7.2f}"
              f"{o['cpu_k'] / c['cpu_k']:>9.2f}{o['cpu_g'] / c['cpu_g']:>8.2f} |{o['rss'] / c['rss']:>8.2f}"
              f"{o['rss1'] / c['rss1']:>9.2f} |")
        verdicts.append((f"requests/s ({s}) at least rclone's: ratio {o['rps'] / c['rps']:.2f}", o["rps"] >= c["rps"]))
        if s == "large":
            verdicts.append((f"wall time (large) at most rclone's: ratio {o['secs'] / c['secs']:.2f}",
                             o["secs"] <= c["secs"]))
            verdicts.append((f"client CPU per GiB (large) at most 1/3 of rclone's: ratio {o['cpu_g'] / c['cpu_g']:.2f}",
                             o["cpu_g"] <= c["cpu_g"] / 3))
print()
for s in order:
    print_request_kinds(s, rows[s])
    if "vantu" in figs_all[s]:
        g = figs_all[s]["vantu"]
        per_obj = 5 if g["size"] / g["want_objs"] <= max(15 << 20, part) else \
            3 + 2 * math.ceil(g["size"] / g["want_objs"] / part) + 2
        print(f"         {'':<6}estimate for vantu from its per-object calls: {per_obj} x {g['want_objs']} = "
              f"{per_obj * g['want_objs']} (+ listing and start-up checks)")
for s in order:
    v = rows[s].get("vantu")
    if v and int(v.get("threads_used", 0)) > 0:
        print(f"vantu {s}: objects were copied by {v['workers_used']} worker process(es) and {v['threads_used']} "
              f"distinct threads over all its batches (each batch starts its own; from the INFO log)")
print()
warns += print_verdicts(verdicts)
print()
print("ratio = vantu / rclone. Wall and CPU of the whole command, process start included; vantu's CPU")
print("includes its worker processes (wait4 on `vantu start`). RSS = sampled peak of the summed RSS of the")
print("process tree; (1 proc) = largest single process (ru_maxrss). req = requests counted in the nginx")
print("access log of the two fronts.")
print_summary(warns)
