"""workers_used.py PIDS: which processes and threads of a vantu run copied
objects, from the logs of the comma-separated PIDS it ran (INFO or DEBUG
level only)."""
import re, sys
procs, threads = set(), set()
line_re = re.compile(r"process:(\d+) thread:(\d+),.* Data migration successful")
for pid in sys.argv[1].split(","):
    try:
        with open(f"/var/log/vantu/migration.{pid}.log", errors="replace") as f:
            for line in f:
                m = line_re.search(line)
                if m:
                    procs.add(m.group(1))
                    threads.add(m.groups())
    except (OSError, ValueError):
        pass
print(f"workers_used={len(procs)} threads_used={len(threads)}")
