"""migration_table.py RESULTS PART_MIB PROCESSES THREADS: the tables of
bench_migration.sh: the figures of every run, then the targets."""
import sys
from bench_table import client_figures, print_header, print_request_kinds, print_summary, print_verdicts, read_results
from migration_targets import print_targets

part_mib, processes, threads = (int(a) for a in sys.argv[2:5])
rows = read_results(sys.argv[1], lambda f: f["set"] + ("-" + f["op"] if f["client"] == "server" else ""))


def figures(f):
    secs = float(f["seconds"])
    cpu = float(f["user"]) + float(f["sys"])
    objs, size = int(f["want_objects"]), int(f["want_bytes"])
    done = int(f["finished"]) + int(f["ignored"])
    # The second run over a migrated bucket must ignore every object, not copy it again.
    if f["set"] == "again" and f["client"] == "vantu":
        done = int(f["ignored"])
    return dict(secs=secs, objs=objs / secs, mib=size / 2**20 / secs, cpu=cpu, cpu_k=cpu / objs * 1000,
                cpu_g=cpu / (size / 2**30), rss=int(f["tree_peak_kib"]) / 1024, rss1=int(f["maxrss_kib"]) / 1024,
                reqs=int(f["requests"]), rps=int(f["requests"]) / secs, kinds=f["kinds"],
                ok=int(f["dest_objects"]) == objs and int(f["dest_bytes"]) == size and done == objs,
                want_objs=objs, size=size, req_obj=int(f["requests"]) / objs)


hdr = (f"{'case':<6}{'client':>7} |{'wall s':>8}{'obj/s':>8}{'req':>7}{'req/s':>7}{'MiB/s':>8} |"
       f"{'CPU s':>7}{'s/1k obj':>9}{'s/GiB':>8} |{'RSS MiB':>8}{'(1 proc)':>9} | copy")
print_header(hdr)
warns = 0
order = [s for s in ("acl", "small", "again", "large", "huge") if s in rows]
figs_all = {}
for s in order:
    figs, w = client_figures(s, rows[s], figures, lambda g: (
        f"{g['secs']:>8.2f}{g['objs']:>8.1f}{g['reqs']:>7}{g['rps']:>7.0f}{g['mib']:>8.1f} |"
        f"{g['cpu']:>7.2f}{g['cpu_k']:>9.3f}{g['cpu_g']:>8.2f} |{g['rss']:>8.1f}{g['rss1']:>9.1f} |"
        " "))
    figs_all[s] = figs
    warns += w
print()
for s in order:
    print_request_kinds(s, rows[s])
for s in order:
    v = rows[s].get("vantu")
    if v and int(v.get("threads_used", 0)) > 0:
        print(f"vantu {s}: objects were copied by {v['workers_used']} worker process(es) and {v['threads_used']} "
              f"distinct threads over all its batches (each batch starts its own; from the INFO log)")
print()
ceiling = {op: rows.get(f"ceiling-{op}", {}).get("server") for op in ("PUT", "GET", "HEAD")}
warns += print_verdicts(print_targets(figs_all, ceiling, part_mib, processes, threads))
print()
print("ratio = vantu / rclone, both measured in this run on this server. Wall and CPU of the whole command,")
print("process start included; vantu's CPU includes its worker processes (wait4 on `vantu start`).")
print("RSS = sampled peak of the summed RSS of the process tree; (1 proc) = largest single process")
print("(ru_maxrss). req = requests counted in the nginx access log of the two fronts; req/obj = req / objects.")
print("again: vantu must ignore every object (copy column), rclone must leave the bucket as it was.")
print_summary(warns)
