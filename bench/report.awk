# Turns the RESULT and MEMORY lines of one benchmark run into the summary scripts/bench.sh
# prints last. Figures are medians; MiB/s is output bytes / 2^20 / seconds.
#   RESULT <case> <bytes> <median seconds> <runs>
#   MEMORY <bytes> <working set before> <largest sampled working set> <peak working set>

$1 == "RESULT" { seconds[$2, $3] = $4; runs[$2, $3] = $5 }
$1 == "MEMORY" { before[$2] = $3; sampled[$2] = $4; peak[$2] = $5 }

function has(name, bytes) { return (name, bytes) in seconds }
function sizeText(bytes) { return bytes >= MiB ? bytes / MiB " MiB" : bytes >= 1024 ? bytes / 1024 " KiB" : bytes " B" }
function rate(name, bytes) { return bytes / MiB / seconds[name, bytes] }
function verdict(met) { return met ? "met" : "MISSED" }

function row(label, name, bytes) {
    if (!has(name, bytes)) {
        printf "  %-46s %7s   not measured\n", label, sizeText(bytes)
        return
    }
    printf "  %-46s %7s %9.4f s %9.2f MiB/s  (%d run%s)\n", label, sizeText(bytes),
        seconds[name, bytes], rate(name, bytes), runs[name, bytes], runs[name, bytes] == 1 ? "" : "s"
}

# Throughput of a over b at one size (the times' inverse ratio); "-" when either is missing.
function speedup(a, b, bytes) {
    if (!has(a, bytes) || !has(b, bytes)) return "-"
    return sprintf("%.2f", seconds[b, bytes] / seconds[a, bytes])
}

function growth(name) {
    if (!has(name, 64 * MiB) || !has(name, 8 * MiB)) return "-"
    return sprintf("%.2f", seconds[name, 64 * MiB] / seconds[name, 8 * MiB])
}

function crossing(bytes,    extra) {
    if (!has("case3", bytes) || !has("case1", bytes)) return
    extra = seconds["case3", bytes] - seconds["case1", bytes]
    printf "  %7s: %.4f s of %.4f s = %.0f%% of case 3\n", sizeText(bytes), extra,
        seconds["case3", bytes], 100 * extra / seconds["case3", bytes]
}

END {
    MiB = 1048576
    split("4096 " MiB " " 8 * MiB " " 64 * MiB, sizes, " ")
    print ""
    print "=== figures (medians) ==="
    for (i = 1; i <= 4; i++) row("case 1  RunCmd2 in-process, real log", "case1", sizes[i])
    for (i = 1; i <= 4; i++) row("        (the same with a log that keeps nothing)", "case1-nolog", sizes[i])
    for (i = 1; i <= 4; i++) row("case 2  bare reader, the limit", "case2", sizes[i])
    for (i = 1; i <= 4; i++) row("case 3  server's RunCmd2 through COM (C++)", "case3", sizes[i])
    for (i = 1; i <= 2; i++) row("        (the same from VBScript)", "case3-vbscript", sizes[i])
    for (i = 1; i <= 4; i++) if (i != 3) row("case 4  cmd /c > file + ReadAll (VBScript)", "case4", sizes[i])
    row("case 5  one line in-process", "case5-inprocess", 7)
    row("case 5  one line through COM, warm", "case5-com", 7)
    row("        (in-process without a console)", "case5-noconsole", 7)

    print ""
    print "=== ratios ==="
    printf "1/2 own code / limit (throughput)        8 MiB: %s   64 MiB: %s   target >= 0.8: %s\n",
        speedup("case1", "case2", 8 * MiB), speedup("case1", "case2", 64 * MiB),
        verdict(speedup("case1", "case2", 8 * MiB) >= 0.8 && speedup("case1", "case2", 64 * MiB) >= 0.8)
    printf "3/4 server / workaround (throughput)     4 KiB: %s   1 MiB: %s   64 MiB: %s   target >= 2 at 4 KiB and 1 MiB: %s\n",
        speedup("case3", "case4", 4096), speedup("case3", "case4", MiB), speedup("case3", "case4", 64 * MiB),
        verdict(speedup("case3", "case4", 4096) >= 2 && speedup("case3", "case4", MiB) >= 2)
    printf "    (from VBScript)                      4 KiB: %s   1 MiB: %s\n",
        speedup("case3-vbscript", "case4", 4096), speedup("case3-vbscript", "case4", MiB)
    printf "time(64 MiB)/time(8 MiB)                 case 1: %s   case 3: %s   target <= 9: %s\n",
        growth("case1"), growth("case3"), verdict(growth("case1") <= 9 && growth("case3") <= 9)
    if ((64 * MiB) in peak) {
        printf "server peak working set / 64 MiB         %.2f   (peak %.0f MiB, %.0f MiB before the call; growth %.2fx; largest sampled %.0f MiB)   target <= 4: %s\n",
            peak[64 * MiB] / (64 * MiB), peak[64 * MiB] / MiB, before[64 * MiB] / MiB,
            (peak[64 * MiB] - before[64 * MiB]) / (64 * MiB), sampled[64 * MiB] / MiB,
            verdict(peak[64 * MiB] <= 4 * 64 * MiB)
    } else {
        print "server peak working set / 64 MiB         not measured"
    }
    if (has("case5-com", 7) && has("case5-inprocess", 7)) {
        ratio = seconds["case5-com", 7] / seconds["case5-inprocess", 7]
        printf "round trip COM / in-process (time)       %.2f   target <= 1.5: %s\n", ratio, verdict(ratio <= 1.5)
    }
    print "case 3 - case 1: what crossing the process boundary adds (the platform's marshalling of the result, and the launch from a process without a console):"
    for (i = 1; i <= 4; i++) crossing(sizes[i])
    if (has("case5-noconsole", 7) && has("case5-inprocess", 7)) {
        printf "  of which a console host for each child (the server has no console; case 5 without one - with one): %.4f s\n",
            seconds["case5-noconsole", 7] - seconds["case5-inprocess", 7]
    }
}
