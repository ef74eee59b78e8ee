"""Reads what the phase recorder (quillmere-bench-phases.so, preloaded into the driver) noted of a run of
single-file jobs and prints where each job's steps waited, from its data written to its completion's queue
commit, and how the preparation of the jobs' staging folders at enqueue overlapped their runs.

    LD_PRELOAD=build/bench/phases/quillmere-bench-phases.so QUILLMERE_PHASES_OUT=/tmp/phases \\
        build/bench/driver/quillmere-bench-driver ... --files-from LIST --limit 3
    python3 bench/phases/phases.py /tmp/phases.*

Only the jobs that began after the last staging folder was made are timed step by step: during the
preparation, its flushes share the disk with the runs'."""

import bisect
import collections
import statistics
import sys


def read(paths):
    calls = []
    for path in paths:
        with open(path) as lines:
            for line in lines:
                parts = line.rstrip("\n").split(" ", 4)
                thread, kind, begin, end = parts[0], parts[1], float(parts[2]), float(parts[3])
                calls.append((begin, end, kind, parts[4] if len(parts) > 4 else "", thread))
    calls.sort()
    return calls


def milliseconds(values):
    return f"median {statistics.median(values) * 1e3:6.3f} ms, mean {statistics.mean(values) * 1e3:6.3f} ms"


def main(paths):
    calls = read(paths)
    made = [c[0] for c in calls if c[2] == "K" and c[3].startswith(".quillmere-")]
    published = sorted(c[1] for c in calls if c[2] == "R" and not c[3].endswith(".partial"))
    if not made or not published:
        sys.exit("no staging folder made or no download published in what was noted")
    first, last = made[0], made[-1]
    during = bisect.bisect(published, last)
    after = len(published) - during
    print(f"preparation: {len(made)} staging folders in {last - first:.3f} s; {during} published meanwhile "
          f"({during / max(last - first, 1e-9):.0f}/s), {after} after it in {published[-1] - last:.3f} s "
          f"({after / max(published[-1] - last, 1e-9):.0f}/s)")

    steps = collections.defaultdict(list)
    by_thread = collections.defaultdict(list)
    for call in calls:
        by_thread[call[4]].append(call)
    for thread_calls in by_thread.values():
        marks = {}
        for begin, end, kind, name, _ in thread_calls:
            # A write after the last job's publication begins the next job: the last one's completion was
            # flushed by another thread's commit, and it is not timed.
            if kind == "W" and ("written" not in marks or "published" in marks):
                marks = {"written": end}
            elif "written" not in marks:
                continue
            elif kind == "F" and name == "manifest.json.tmp" and "manifest" not in marks:
                marks["manifest"] = (begin, end)
            elif kind == "r" and name == "manifest.json" and "manifest" in marks and "renamed" not in marks:
                marks["renamed"] = (begin, end)
            elif kind == "F" and name.startswith(".quillmere-") and "renamed" in marks and "staging" not in marks:
                marks["staging"] = (begin, end)
            elif kind == "R" and not name.endswith(".partial") and "staging" in marks:
                marks["published"] = (begin, end)
            elif kind == "D" and name == "transfers.journal" and "published" in marks:
                if marks["written"] > last:
                    m = marks
                    steps["data written -> manifest's flush begins"].append(m["manifest"][0] - m["written"])
                    steps["manifest's flush (the data's beside it)"].append(m["manifest"][1] - m["manifest"][0])
                    steps["manifest renamed"].append(m["renamed"][1] - m["manifest"][1])
                    steps["staging folder's flush"].append(m["staging"][1] - m["renamed"][1])
                    steps["-> published (rename)"].append(m["published"][1] - m["staging"][1])
                    steps["-> completion commit begins (destination's flush)"].append(begin - m["published"][1])
                    steps["completion commit's flush"].append(end - begin)
                    steps["data written -> completion committed"].append(end - m["written"])
                marks = {}
    if not steps:
        sys.exit("no job ran from its data to its completion on one thread after the preparation")
    count = len(next(iter(steps.values())))
    print(f"steps of the {count} jobs whose data came after the preparation, each on the thread of its attempt:")
    for name, values in steps.items():
        print(f"  {name:<52} {milliseconds(values)}")
    data = [c[1] - c[0] for c in calls if c[2] == "F" and c[3].endswith(".partial") and c[0] > last]
    if data:
        label = "data flushes (beside the manifest's, on a thread of their own)"
        print(f"  {label:<52} {milliseconds(data)}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
