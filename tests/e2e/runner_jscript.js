// The class morvaneRunner from JScript: its arrays arrive as objects (read through their
// "length" and numbered elements), optional arguments are left out, errors are caught with
// their numbers and texts, and a started process is waited for, read and ended.
var runner = new ActiveXObject("Kelvora.morvaneRunner");

// The UTF-16 code units of a string as argv_echo writes them.
function unitsHex(text) {
    var units = [], i;
    for (i = 0; i < text.length; i++) units.push(("000" + text.charCodeAt(i).toString(16)).slice(-4));
    return units.join(" ");
}

function checkError(error, number, what) {
    check(error !== null, what + ": raises an error");
    if (error === null) return;
    checkEqual(error.number & 0xFFFF, number & 0xFFFF, what + ": error number");
    checkEqual(error.number >>> 16, number >>> 16, what + ": error facility");
    check(error.description.length > 0, what + ": a description (" + error.description + ")");
}

checkEqual(runner.EnginePath, homeDir() + "morvane.dll", "EnginePath is morvane.dll beside the server");

// ---- exit codes, output, optional arguments ------------------------------------------------------
var codes = [0, 1, 7, -1], i, r, p;
for (i = 0; i < codes.length; i++) {
    r = runner.Run(probe("exit " + codes[i]));
    checkEqual(r.ExitCode, codes[i], "exit code " + codes[i]);
    checkEqual(r.TimedOut, false, "exit code " + codes[i] + ": not timed out");
}
r = runner.Run(probe("out hello err world"), 0);
checkEqual(r.Output, "helloworld", "Run with TimeoutSeconds only: the output");
checkEqual(typeof r.Seconds, "number", "Seconds is a number");
r = runner.Run(probe("hex e697a5d096ff"), 0, "", "utf-8");
checkEqual(r.Output, "\u65E5\u0416\uFFFD", "UTF-8 with an invalid byte: U+FFFD for it");
r = runner.Run(probe("hex 4100e565"), 0, "", "utf-16");
checkEqual(r.Output, "A\u65E5", "UTF-16 little-endian");
r = runner.Run(probe("hex 4193 sleep 300 hex fa42"), 0, "", "932");
checkEqual(r.Output, "A\u65E5B", "code page 932: a double-byte character split across two reads");

// ---- a JScript array of arguments ------------------------------------------------------------------
var args = [fixture("argv_echo.exe"), "a b", "q\"uote", "trail\\", "back\\\\slashes\\\\", "",
            "\u0416\u0443\u043A \u65E5\u672C", 12];
r = runner.Run(args);
var lines = r.Output.split("\n");
checkEqual(lines.length, args.length + 1, "argv_echo wrote its command line and every argument");
for (i = 1; i < args.length; i++) {
    checkEqual(lines[i], unitsHex(String(args[i])), "argument " + i + " arrives as [" + shown(args[i]) + "]");
}
checkEqual(r.ExitCode, args.length - 1, "argv_echo counted the arguments");

// A Cyrillic and a CJK command line reach the program exactly, as a string too.
var line = "\"" + fixture("argv_echo.exe") + "\" \u0416\u0443\u043A \u65E5\u672C\u8A9E";
r = runner.Run(line);
lines = r.Output.split("\n");
checkEqual(lines[0], unitsHex(line), "a Cyrillic and CJK command line reaches the program exactly");
checkEqual(lines[2], unitsHex("\u65E5\u672C\u8A9E"), "its CJK argument");

// ---- Start, Wait, Output, Terminate ------------------------------------------------------------------
p = runner.Start(probe("out first sleep 2000 out second exit 4"));
checkEqual(p.Running, true, "Start returns while the program runs");
checkError(errorOf(function () { return p.ExitCode; }), 0x800A0005, "ExitCode while running");
checkEqual(p.Wait(0.5), false, "Wait(0.5): false at the limit");
checkEqual(p.Wait(), true, "Wait(): true at the end");
checkEqual(p.ExitCode, 4, "the exit code after the end");
checkEqual(p.Output, "firstsecond", "everything it wrote");
p = runner.Start(probe("sleep 60000"));
p.Terminate();
checkEqual(p.Wait(5), true, "Terminate ends it");
checkEqual(p.ExitCode, 1, "with exit code 1");
p = null;

// ---- errors -------------------------------------------------------------------------------------------
checkError(errorOf(function () { runner.Run("no-such-program-here.exe"); }), 0x80070002,
           "a program that does not exist");
checkError(errorOf(function () { runner.Run(probe("exit 0"), 0, "", "ebcdic-ish"); }), 0x800A0005,
           "an unknown encoding");
checkError(errorOf(function () { runner.Run(probe("exit 0"), -0.5); }), 0x800A0005, "a negative timeout");
checkError(errorOf(function () { runner.Run(["run.cmd", "x"]); }), 0x800A0005, "a batch file in an array");
checkError(errorOf(function () { runner.Run([]); }), 0x800A0005, "an empty array");
checkError(errorOf(function () { runner.Run({}); }), 0x800A0005, "an object that is no array");

r = null;
runner = null;
finish();
