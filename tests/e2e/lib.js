// Helpers shared by the end-to-end JScript tests; run.sh puts them in front of each test.
// The JScript counterpart of lib.vbs: same environment, same log reading, same verdict line.
var gFailures = 0;
var gShell = new ActiveXObject("WScript.Shell");
var gFso = new ActiveXObject("Scripting.FileSystemObject");

function envVar(name) {
    var value = gShell.ExpandEnvironmentStrings("%" + name + "%");
    // Wine's WScript.Shell counts the terminating zero character into the result.
    var cut = value.indexOf("\0");
    return cut >= 0 ? value.substring(0, cut) : value;
}

// The directory of the registered server, with a trailing backslash.
function homeDir() { return envVar("MORVANE_HOME") + "\\"; }
function scratchDir() { return envVar("MORVANE_SCRATCH") + "\\"; }
function fixture(name) { return envVar("MORVANE_FIXTURES") + "\\" + name; }

// A command line that runs the probe fixture with the given verbs.
function probe(verbs) { return "\"" + fixture("probe.exe") + "\" " + verbs; }

// Printable form: control and non-ASCII characters as \uXXXX, long text shortened.
function shown(value) {
    var text = String(value), out = "", i, code;
    for (i = 0; i < text.length && i < 160; i++) {
        code = text.charCodeAt(i);
        out += code >= 0x20 && code < 0x7F ? text.charAt(i) : "\\u" + ("000" + code.toString(16)).slice(-4);
    }
    return text.length > 160 ? out + "... (" + text.length + " characters)" : out;
}

// The error a call raises, or null.
function errorOf(call) {
    try {
        call();
    } catch (e) {
        return e;
    }
    return null;
}

function check(condition, what) {
    if (condition) {
        WScript.Echo("ok   " + what);
    } else {
        gFailures++;
        WScript.Echo("FAIL " + what);
    }
}

function checkEqual(actual, expected, what) {
    if (actual === expected) {
        WScript.Echo("ok   " + what);
    } else {
        gFailures++;
        WScript.Echo("FAIL " + what + ": got [" + shown(actual) + "] (" + typeof actual + "), expected [" +
                     shown(expected) + "] (" + typeof expected + ")");
    }
}

function logPath() { return homeDir() + "_debug.log"; }

// Where the log ends now; logEntriesSince reads what was appended after it.
function logMark() { return gFso.FileExists(logPath()) ? gFso.GetFile(logPath()).Size : 0; }

// Wine's JScript String.split stops at a zero character; indexOf does not.
function splitLines(text) {
    var lines = [], start = 0, end;
    while ((end = text.indexOf("\r\n", start)) >= 0) {
        lines.push(text.substring(start, end));
        start = end + 2;
    }
    lines.push(text.substring(start));
    return lines;
}

// The messages of the entries appended since the mark, without the "KelvoraCom: Run Time: <stamp>; "
// prefix; a message that spans lines keeps its line breaks.
function logEntriesSince(mark) {
    var text = "", entries = [], lines, i, line, stream;
    if (gFso.FileExists(logPath()) && gFso.GetFile(logPath()).Size > mark) {
        // Read whole and cut: one byte per character in the ANSI log.
        stream = gFso.OpenTextFile(logPath(), 1);
        text = stream.ReadAll().substring(mark);
        stream.Close();
    }
    if (text.slice(-2) === "\r\n") text = text.slice(0, -2);
    if (text === "") return entries;
    lines = splitLines(text);
    for (i = 0; i < lines.length; i++) {
        line = lines[i];
        if (line.substring(0, 22) === "KelvoraCom: Run Time: ") {
            entries.push(line.substring(line.indexOf("; ") + 2));
        } else if (entries.length > 0) {
            entries[entries.length - 1] += "\r\n" + line;
        }
    }
    return entries;
}

// Checks that the entries since the mark are exactly the expected ones, in order.
function checkLog(mark, expected, what) {
    var entries = logEntriesSince(mark), same = entries.length === expected.length, i;
    for (i = 0; same && i < expected.length; i++) same = entries[i] === expected[i];
    check(same, what);
    if (!same) {
        for (i = 0; i < entries.length; i++) WScript.Echo("       got      [" + shown(entries[i]) + "]");
        for (i = 0; i < expected.length; i++) WScript.Echo("       expected [" + shown(expected[i]) + "]");
    }
}

// Ends the test. run.sh counts a test as passed only when this line is printed: Wine's cscript
// ends with exit code 0 when a script stops on a run-time error. Drop every reference to the
// server before: Wine's cscript does not release a script's objects when it quits.
function finish() {
    if (gFailures > 0) {
        WScript.Echo(gFailures + " check(s) failed");
        WScript.Quit(1);
    }
    WScript.Echo("ALL CHECKS PASSED");
    WScript.Quit(0);
}

// ---- the test ----
