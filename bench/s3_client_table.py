"""s3_client_table.py RESULTS: the table of bench_s3_client.sh."""
import sys
from bench_table import print_header, print_summary, read_results, verdict
rows = read_results(sys.argv[1], lambda f: (int(f["size"]), f["op"], int(f["threads"])))

def label(b):
    if b >= 1 << 20 and b % (1 << 20) == 0: return f"{b >> 20}MiB"
    if b >= 1 << 10 and b % (1 << 10) == 0: return f"{b >> 10}KiB"
    return f"{b}B"

def figures(f):
    count, secs, cpu, size = int(f["count"]), float(f["seconds"]), float(f["cpu"]), int(f["size"])
    gib = size * count / 2**30
    return count / secs, size * count / 2**20 / secs, cpu / gib, int(f["errors"])

hdr = (f"{'op':<4}{'size':>6}{'thr':>4}{'count':>6} |{'req/s ours':>11}{'curl':>9}{'ratio':>7} |"
       f"{'MiB/s ours':>11}{'curl':>9} |{'CPU s/GiB ours':>15}{'curl':>9}{'ratio':>7} | {'rate':<5}{'cpu':<5}{'errors':>7}")
print_header(hdr)
warns = 0
for (size, op, threads) in sorted(rows, key=lambda k: (k[0], k[1] != "PUT", k[2])):
    r = rows[(size, op, threads)]
    if "vantu" not in r or "curl" not in r:
        print(f"{op:<4}{label(size):>6}{threads:>4}  missing result for {'vantu' if 'vantu' not in r else 'curl'}")
        warns += 1
        continue
    o_rate, o_mib, o_cpu, o_err = figures(r["vantu"])
    c_rate, c_mib, c_cpu, c_err = figures(r["curl"])
    rate_ratio = o_rate / c_rate
    cpu_ratio = o_cpu / c_cpu if c_cpu > 0 else float("inf")
    rate_v = verdict(rate_ratio >= 0.90)
    cpu_v = verdict(cpu_ratio <= 1.00)
    warns += (rate_v == "WARN") + (cpu_v == "WARN")
    print(f"{op:<4}{label(size):>6}{threads:>4}{int(r['vantu']['count']):>6} |{o_rate:>11.1f}{c_rate:>9.1f}{rate_ratio:>7.2f} |"
          f"{o_mib:>11.2f}{c_mib:>9.2f} |{o_cpu:>15.3f}{c_cpu:>9.3f}{cpu_ratio:>7.2f} | {rate_v:<5}{cpu_v:<5}{o_err:>3}/{c_err:<3}")
print()
print("ratio = ours / curl. Targets: rate ratio >= 0.90, CPU ratio <= 1.00 (WARN only, never a failure).")
print("errors = failed requests ours/curl. CPU = user + system seconds of the client process.")
small_get = [r for (size, op, threads), r in rows.items() if op == "GET" and size < 1 << 20 and threads == 1]
if small_get and all(figures(f)[0] < 30 for r in small_get for f in r.values()):
    print("note: both clients wait ~40 ms per small GET on one connection: radosgw writes the answer's")
    print("      head and body apart without TCP_NODELAY and the client delays its ACK (beast tcp_nodelay=1).")
print_summary(warns)
