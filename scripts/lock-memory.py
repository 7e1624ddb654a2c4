#!/usr/bin/env python3
# Locks all but the given number of GB of the available memory and holds it until it is killed
# (or its parent dies): the memory-limited runs of scripts/bench.sh, which check after each run
# that it still holds the bytes it reports.
#
#   scripts/lock-memory.py GB_LEFT
import ctypes, mmap, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: ended with the script
keep = float(sys.argv[1]) * 1e9
available = next(int(l.split()[1]) * 1024 for l in open("/proc/meminfo") if l.startswith("MemAvailable:"))
size = max(int(available - keep), 0) // mmap.PAGESIZE * mmap.PAGESIZE
if size:
    region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    address = ctypes.addressof(ctypes.c_char.from_buffer(region))
    if libc.mlock(ctypes.c_void_p(address), ctypes.c_size_t(size)) != 0:
        # Without the right to lock, touched anonymous memory stays put only without swap.
        print(f"mlock refused (errno {ctypes.get_errno()}); touching the pages instead", flush=True)
        for offset in range(0, size, mmap.PAGESIZE):
            region[offset] = 1
# The exact size lets the caller check it is still held (VmLck, or VmRSS without the right to lock).
print(f"locked {size / 1e9:.1f} GB ({size} bytes) of {available / 1e9:.1f} GB available, {keep / 1e9:.1f} GB left",
      flush=True)
while True:
    signal.pause()
