"""curl_result.py OP SIZE THREADS COUNT ERRORS WALL USER SYS BASE_WALL BASE_CPU:
the result line of one curl run, its start-up cost taken off."""
import sys
op, size, threads, count, errors, w, u, s, bw, bc = sys.argv[1:]
wall = max(float(w) - float(bw), 1e-3)
cpu = max(float(u) + float(s) - float(bc), 0.0)
print(f"result client=curl op={op} size={size} threads={threads} count={count} errors={errors} "
      f"seconds={wall:.6f} cpu={cpu:.6f}")
