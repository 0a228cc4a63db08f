# Turns the RESULT and MEMORY lines of one benchmark run into the summary scripts/bench.sh
# prints last. Figures are medians; MiB/s is output bytes / 2^20 / seconds.
#   RESULT <case> <bytes> <median seconds> <runs>
#   MEMORY <bytes> <working set before> <largest sampled working set> <peak working set>
#   LATENCY <case> <calls> <p50> <p95> <max> <failed calls>      (seconds)
#   TIMEOUT <case> <runs> <median return> <longest return> <trees gone right after>
#           <processes per tree> <longest until gone, -1: one outlived the watch>
# Case 10's RESULT lines carry the 7 bytes of the one line each call's program writes.

# "+ 0" keeps every figure a number: some awks compare a stored field as a string.
$1 == "RESULT" { seconds[$2, $3] = $4 + 0; runs[$2, $3] = $5 + 0 }
$1 == "MEMORY" { before[$2] = $3 + 0; sampled[$2] = $4 + 0; peak[$2] = $5 + 0 }
$1 == "LATENCY" { calls[$2] = $3 + 0; p50[$2] = $4 + 0; p95[$2] = $5 + 0; slowest[$2] = $6 + 0
                  failedCalls[$2] = $7 + 0 }
$1 == "TIMEOUT" { timeoutRuns[$2] = $3 + 0; medianReturn[$2] = $4 + 0; longestReturn[$2] = $5 + 0
                  goneAtOnce[$2] = $6 + 0; treeSize[$2] = $7 + 0; untilGone[$2] = $8 + 0 }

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

function ms(seconds) { return sprintf("%.1f", 1000 * seconds) }
function p95ms(name) { return name in p95 ? ms(p95[name]) : "-" }

# One phase of a streaming call: the second client's latency as each call saw it, and counted
# from when each call was due.
function latencyRow(label, name) {
    if (!(name in calls)) {
        printf "  %-44s not measured\n", label
        return
    }
    printf "  %-44s %6s %6s %7s ms  (%4d calls) | %6s %6s %7s ms  (%4d due)%s\n", label,
        ms(p50[name]), ms(p95[name]), ms(slowest[name]), calls[name],
        ms(p50[name "-scheduled"]), ms(p95[name "-scheduled"]), ms(slowest[name "-scheduled"]),
        calls[name "-scheduled"], failedCalls[name] ? "  " failedCalls[name] " FAILED" : ""
}

function latencyTable(title, prefix) {
    print title
    printf "  %-44s %6s %6s %7s%19s| %6s %6s %7s    (from when due)\n", "", "p50", "p95", "max", "", "p50", "p95", "max"
    latencyRow("no stream (1 s)", prefix "-idle")
    latencyRow("during Run (the call)", prefix "-run-call")
    latencyRow("  until the program ended", prefix "-run-streaming")
    latencyRow("  then until Run returned", prefix "-run-end")
    latencyRow("during the Output call after it", prefix "-run-output")
    latencyRow("during RunCmd2 (the call)", prefix "-runcmd2-call")
    latencyRow("  until the program ended", prefix "-runcmd2-streaming")
    latencyRow("  then until RunCmd2 returned", prefix "-runcmd2-end")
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
    for (i = 1; i <= 4; i++) row("        (the second class's runner, real log)", "case1-runner", sizes[i])
    for (i = 1; i <= 4; i++) row("case 2  bare reader, the limit", "case2", sizes[i])
    for (i = 1; i <= 4; i++) row("case 3  server's RunCmd2 through COM (C++)", "case3", sizes[i])
    for (i = 1; i <= 2; i++) row("        (the same from VBScript)", "case3-vbscript", sizes[i])
    for (i = 1; i <= 4; i++) if (i != 3) row("case 4  cmd /c > file + ReadAll (VBScript)", "case4", sizes[i])
    row("case 5  one line in-process", "case5-inprocess", 7)
    row("case 5  one line through COM, warm", "case5-com", 7)
    row("        (in-process without a console)", "case5-noconsole", 7)
    row("case 6  RunCmd2 through COM, beside Run", "case6-runcmd2", 64 * MiB)
    row("case 6  Run + Output through COM (C++)", "case6-run", 64 * MiB)
    row("        (the Run call alone)", "case6-run-call", 64 * MiB)
    row("        (its Seconds, as the server counted)", "case6-run-server", 64 * MiB)
    row("case 8  one line, RunCmd2 through COM, warm", "case8-runcmd2", 7)
    row("case 8  one line, Run + Output, warm", "case8-run", 7)
    row("        (the Run call alone)", "case8-run-call", 7)
    if ("case9" in timeoutRuns) {
        printf "  case 9  60 s tree, TimeoutSeconds = 1: back after %.4f s (median), %.4f s (longest), %d runs; trees gone right after: %d of %d (up to %d processes each)\n",
            medianReturn["case9"], longestReturn["case9"], timeoutRuns["case9"], goneAtOnce["case9"],
            timeoutRuns["case9"], treeSize["case9"]
    } else {
        print "  case 9  not measured"
    }
    row("case 10 1 client x 20 one-line Runs", "case10-1", 7)
    row("case 10 8 clients x 20 at once", "case10-8", 7)
    print ""
    latencyTable("=== case 7: a second client's EnginePath while 64 MiB stream (one 64 MiB write) ===", "case7")
    latencyTable("=== case 7b: the same, the output written 1 MiB at a time ===", "case7b")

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
    printf "6 Run / RunCmd2 through COM (throughput) 64 MiB: %s   (Run against case 3: %s)   target >= 0.95: %s\n",
        speedup("case6-run", "case6-runcmd2", 64 * MiB), speedup("case6-run", "case3", 64 * MiB),
        verdict(has("case6-run", 64 * MiB) && speedup("case6-run", "case6-runcmd2", 64 * MiB) >= 0.95)
    if ("case7-run-call" in calls) {
        printf "7 EnginePath p95 during Run              as called: %s ms   from when due: %s ms   (1 MiB writes: %s / %s ms)   target <= 50 ms: %s as called, %s from when due\n",
            p95ms("case7-run-call"), p95ms("case7-run-call-scheduled"),
            p95ms("case7b-run-call"), p95ms("case7b-run-call-scheduled"),
            verdict(p95["case7-run-call"] <= 0.05), verdict(p95["case7-run-call-scheduled"] <= 0.05)
        printf "    the same during RunCmd2              as called: %s ms   from when due: %s ms   (1 MiB writes: %s / %s ms)\n",
            p95ms("case7-runcmd2-call"), p95ms("case7-runcmd2-call-scheduled"),
            p95ms("case7b-runcmd2-call"), p95ms("case7b-runcmd2-call-scheduled")
        printf "    p95 from when due, while the program streams: Run %s ms, RunCmd2 %s ms   (1 MiB writes: Run %s ms, RunCmd2 %s ms)\n",
            p95ms("case7-run-streaming-scheduled"), p95ms("case7-runcmd2-streaming-scheduled"),
            p95ms("case7b-run-streaming-scheduled"), p95ms("case7b-runcmd2-streaming-scheduled")
        printf "    longest wait from when due: Run %s ms, RunCmd2 %s ms   (1 MiB writes: Run %s ms, RunCmd2 %s ms)\n",
            ms(slowest["case7-run-call-scheduled"]), ms(slowest["case7-runcmd2-call-scheduled"]),
            ms(slowest["case7b-run-call-scheduled"]), ms(slowest["case7b-runcmd2-call-scheduled"])
    } else {
        print "7 EnginePath during Run                  not measured"
    }
    if (has("case8-run", 7) && has("case8-runcmd2", 7)) {
        ratio = seconds["case8-run", 7] / seconds["case8-runcmd2", 7]
        printf "8 one line, Run / RunCmd2 (time)         %.2f   target <= 1: %s\n", ratio, verdict(ratio <= 1)
    }
    if ("case9" in timeoutRuns) {
        printf "9 timeout 1 s of a 60 s tree             back within %.4f s (longest), gone right after in %d of %d runs   target <= 1.5 s and gone: %s\n",
            longestReturn["case9"], goneAtOnce["case9"], timeoutRuns["case9"],
            verdict(longestReturn["case9"] <= 1.5 && goneAtOnce["case9"] == timeoutRuns["case9"])
        if (untilGone["case9"] != 0) {
            printf "    a tree not gone at once: %s\n", untilGone["case9"] < 0 ? "still listed after 5 s" : sprintf("gone %.4f s later", untilGone["case9"])
        }
    }
    if (has("case10-8", 7) && has("case10-1", 7)) {
        ratio = seconds["case10-8", 7] / seconds["case10-1", 7]
        printf "10 8 clients x 20 / 1 client x 20 (time) %.2f   (8 would be one call at a time; %.1f ms a call with 8 clients, %.1f ms alone)\n",
            ratio, 1000 * seconds["case10-8", 7] / 160, 1000 * seconds["case10-1", 7] / 20
    }
    print "case 3 - case 1: what crossing the process boundary adds (the platform's marshalling of the result, and the launch from a process without a console):"
    for (i = 1; i <= 4; i++) crossing(sizes[i])
    if (has("case5-noconsole", 7) && has("case5-inprocess", 7)) {
        printf "  of which a console host for each child (the server has no console; case 5 without one - with one): %.4f s\n",
            seconds["case5-noconsole", 7] - seconds["case5-inprocess", 7]
    }
}
