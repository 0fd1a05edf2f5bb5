"""The target table of bench_migration.sh: per case the figure the target is
set on, for vantu and rclone, their ratio against the target, and requests per
object; then peak RSS against its bound and the server's ceiling."""
import operator

AT_LEAST, AT_MOST = (operator.ge, ">="), (operator.le, "<=")

# (case, figure name, figure key, how the ratio is judged, target ratio)
RATIO_TARGETS = [
    ("acl", "objects/s", "objs", AT_LEAST, 1.2),
    ("acl", "CPU ms/object", "cpu_k", AT_MOST, 0.33),
    ("small", "objects/s", "objs", AT_LEAST, 1.0),
    ("again", "wall s", "secs", AT_MOST, 0.5),
    ("large", "wall s", "secs", AT_MOST, 0.6),
    ("large", "CPU s", "cpu", AT_MOST, 0.25),
    ("huge", "wall s", "secs", AT_MOST, 0.7),
]


def size_text(b):
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if b >= 1 << shift and b % (1 << shift) == 0:
            return f"{b >> shift} {unit}"
    return f"{b} B"


def case_text(case, g):
    shape = f"{g['want_objs']} x {size_text(g['size'] // g['want_objs'])}"
    return {"acl": f"{shape}, ACL forced", "small": f"{shape}, ACL read from the source",
            "again": f"{shape} again, IGNORE vs rclone's 2nd copy"}.get(case, shape)


HDR = (f"{'case':<50}{'figure':<15}{'vantu':>9}{'rclone':>9}{'ratio':>7}  {'target':<10} | "
       f"{'req/obj vantu':>13}{'rclone':>7}")


def print_targets(figs_all, ceiling, part_mib, processes, threads):
    """Prints the table; returns its (text, ok) verdicts."""
    print(f"Targets ({processes} workers x {threads} threads, {part_mib} MiB parts; ratio = vantu / rclone)")
    print(HDR)
    print("-" * len(HDR))
    verdicts, shown = [], set()
    for case, name, key, (judge, sign), target in RATIO_TARGETS:
        figs = figs_all.get(case, {})
        if len(figs) < 2:
            print(f"{case:<50}{name:<15} missing result")
            verdicts.append((f"{case} {name}: missing result", False))
            continue
        o, c = figs["vantu"], figs["rclone"]
        ratio = o[key] / c[key]
        label = "" if case in shown else case_text(case, o)
        reqs = "" if case in shown else f"{o['req_obj']:>13.2f}{c['req_obj']:>7.2f}"
        shown.add(case)
        print(f"{label:<50}{name:<15}{o[key]:>9.3f}{c[key]:>9.3f}{ratio:>7.2f}  {sign + ' ' + str(target):<10} | {reqs}")
        verdicts.append((f"{case_text(case, o)}: {name} ratio {ratio:.2f} {sign} {target}", judge(ratio, target)))
    verdicts += print_rss(figs_all, part_mib, processes, threads)
    print_ceiling(figs_all, ceiling, processes * threads)
    return verdicts


def print_rss(figs_all, part_mib, processes, threads):
    """Peak RSS over all runs of each client against threads x part size + 64 MiB."""
    runs = [f for figs in figs_all.values() for f in figs.items()]
    verdicts = []
    for name, key, bound_threads in (("process tree", "rss", processes * threads), ("largest process", "rss1", threads)):
        peak = {client: max((g[key] for c, g in runs if c == client), default=0.0) for client in ("vantu", "rclone")}
        bound = bound_threads * part_mib + 64
        ratio = peak["vantu"] / peak["rclone"] if peak["rclone"] else float("nan")
        label = f"peak RSS MiB, {name}"
        print(f"{label:<50}{'max of runs':<15}{peak['vantu']:>9.1f}{peak['rclone']:>9.1f}{ratio:>7.2f}  "
              f"{'<= ' + str(bound):<10} | ({bound_threads} threads x {part_mib} MiB + 64 MiB)")
        verdicts.append((f"{label}: vantu {peak['vantu']:.1f} <= {bound}", 0 < peak["vantu"] <= bound))
    return verdicts


def print_ceiling(figs_all, ceiling, parallel):
    """The server's own requests/s and what each client reached in the 4 KiB cases."""
    rates = []
    for op in ("PUT", "GET", "HEAD"):
        r = ceiling.get(op)
        if r is None:
            rates.append(f"{op} not measured")
            continue
        ok, secs = int(r["count"]) - int(r["errors"]), float(r["seconds"])
        rates.append(f"{op} {ok / secs:.0f} req/s (curl CPU {float(r['cpu']) / secs:.0%})" +
                     (f" {r['errors']} errors" if r["errors"] != "0" else ""))
    print(f"server ceiling (curl, {parallel} in parallel, 4 KiB objects): " + ", ".join(rates))
    for case in ("acl", "small", "again"):
        figs = figs_all.get(case, {})
        if figs:
            print(f"  requests/s reached in {case:<5}: " +
                  ", ".join(f"{client} {g['rps']:.0f}" for client, g in figs.items()))
