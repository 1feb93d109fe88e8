"""The tables of bench/octave_run from its two readers' lines."""
import os
import statistics
import sys


def read(path):
    files, conversion, peak = {}, {}, None
    with open(path) as lines:
        for line in lines:
            cols = line.rstrip("\n").split("\t")
            if cols[0] == "conversion":
                conversion[cols[1]] = tuple(float(c) for c in cols[2:6])
            elif cols[0] == "peak":
                peak = (int(cols[1]), int(cols[2]))
            elif len(cols) >= 4:
                files[cols[0]] = (cols[1] == "1", cols[2], cols[3], cols[4] if len(cols) > 4 else "")
    return files, conversion, peak


tagwalk, conversion, tagwalk_peak = read(sys.argv[1])
dicominfo, _, dicominfo_peak = read(sys.argv[2])
generated = sys.argv[3]

small = [f for f in tagwalk if not f.startswith(generated)]
large = [f for f in tagwalk if f.startswith(generated)]
ratios = []
print("| file | tagwalk_read ms | dicominfo ms | ratio |")
print("|---|---:|---:|---:|")
for f in small + large:
    t = tagwalk[f]
    d = dicominfo.get(f, (False, "-", "-", "not run"))
    ratio = ""
    if t[0] and d[0]:
        r = float(d[1]) / float(t[1])
        ratios.append((f, r))
        ratio = "%.0f×" % r
    print("| %s | %s | %s | %s |" % (os.path.basename(f), t[1] if t[0] else "error",
                                      d[1] if d[0] else "fails", ratio))
small_ratios = [r for f, r in ratios if f in small]
print()
print("pydicom files: %d; tagwalk_read read %d, dicominfo %d" % (
    len(small), sum(tagwalk[f][0] for f in small), sum(dicominfo.get(f, (False,))[0] for f in small)))
if small_ratios:
    print("ratio dicominfo/tagwalk_read on pydicom's files: median %.0f×, min %.0f×" % (
        statistics.median(small_ratios), min(small_ratios)))
print("tagwalk_read median ms (pydicom's files): %.3f" % statistics.median(
    float(tagwalk[f][1]) for f in small if tagwalk[f][0]))
print()
print("| file | elements | module call ms | conversion ms | µs an element | release ms |")
print("|---|---:|---:|---:|---:|---:|")
for f in large + [f for f in small if os.path.basename(f) in ("CT_small.dcm", "rtplan.dcm", "reportsi.dcm")]:
    if f in conversion:
        c, v, rl, n = conversion[f]
        print("| %s | %d | %.3f | %.3f | %.2f | %.3f |" % (os.path.basename(f), n, c, v, v / n * 1000, rl))
per = [conversion[f][1] / conversion[f][3] * 1000 for f in small if f in conversion and conversion[f][3] > 0]
print("conversion µs an element over pydicom's files: median %.2f" % statistics.median(per))
print()
for name, peak in (("tagwalk_read", tagwalk_peak), ("dicominfo", dicominfo_peak)):
    if peak:
        print("peak resident (VmHWM) %s: %d KiB at start, %d KiB after every file (+%d KiB)" % (
            name, peak[0], peak[1], peak[1] - peak[0]))
print()
print("dicominfo's failures:")
for f in small + large:
    d = dicominfo.get(f)
    if d and not d[0]:
        print("- %s: %s" % (os.path.basename(f), d[3][:160]))
