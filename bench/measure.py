"""measure.py OUT DIR CMD...: runs CMD in DIR (the current folder when empty)
with stdout and stderr to OUT; prints its wall time, CPU and max RSS of any one
process (wait4: the process and its reaped descendants), the sampled peak of
the summed RSS of its process tree, and the pids seen in that tree."""
import os, subprocess, sys, time
out_path, cwd, cmd = sys.argv[1], sys.argv[2] or None, sys.argv[3:]

seen = set()

def tree_rss_kib(root):
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        seen.add(pid)
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except (OSError, ValueError):
            pass
    return total

with open(out_path, "wb") as out:
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=cwd)
    peak = 0
    while True:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            break
        peak = max(peak, tree_rss_kib(p.pid))
        time.sleep(0.1)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
print(f"rc={p.returncode} seconds={wall:.6f} user={ru.ru_utime:.6f} sys={ru.ru_stime:.6f} "
      f"maxrss_kib={ru.ru_maxrss} tree_peak_kib={max(peak, ru.ru_maxrss)} pids={','.join(map(str, sorted(seen)))}")
