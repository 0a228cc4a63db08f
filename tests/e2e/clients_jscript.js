// JScript through late binding: the three members, the overflow seen as a JScript exception
// (HRESULTs are signed numbers there), and the strings that matter at the boundary.
var server = new ActiveXObject("Kelvora.morvaneCom");
var mark, result, marker, entries;

// ---- the main paths ----
marker = scratchDir() + "jscript-ended.txt";
if (gFso.FileExists(marker)) gFso.DeleteFile(marker);
result = server.RunCmd(probe("sleep 200 touch \"" + marker + "\" exit 3"), 0, true);
checkEqual(result, true, "RunCmd waits and returns the JScript boolean true");
check(gFso.FileExists(marker), "the program had ended when RunCmd returned");
mark = logMark();
checkEqual(server.RunCmd("no-such-program-here.exe", 0, true), false, "RunCmd of a missing program returns false");
checkLog(mark, ["[RunCmd] strCmd = no-such-program-here.exe", "[RunCmd] Pos=10001, ErrorCode=2"],
         "a missing program logs position 10001 with error 2");

mark = logMark();
checkEqual(server.RunCmd2(probe("out hello, err world"), 0), "hello,world",
           "RunCmd2 returns standard output and standard error");
checkLog(mark, ["[RunCmd2] strCmd = " + probe("out hello, err world"), "[RunCmd2] strReturn=hello,world"],
         "RunCmd2 logs its command line and its result");

var engine = homeDir() + "morvane.dll";
if (gFso.FileExists(engine)) gFso.DeleteFile(engine);
checkEqual(server.morvane("out x"), engine + " file is not exist.", "morvane without an engine says so");
gFso.CopyFile(fixture("probe.exe"), engine);
checkEqual(server.morvane("out engine-ran"), "engine-ran", "morvane runs the engine and returns its output");
// The engine's process may still be ending when its output has ended.
for (var attempt = 0; attempt < 50 && gFso.FileExists(engine); attempt++) {
    try { gFso.DeleteFile(engine); } catch (e) { WScript.Sleep(100); }
}

// ---- the overflow: a JScript exception with the signed status and the description ----
var cases = [["RunCmd", 32768], ["RunCmd", -32769], ["RunCmd2", 32768], ["RunCmd2", -32769]];
for (var i = 0; i < cases.length; i++) {
    var member = cases[i][0], show = cases[i][1], caught = null, what = member + " wShowWindow=" + show;
    mark = logMark();
    try {
        if (member === "RunCmd") server.RunCmd(probe("exit 0"), show, true);
        else server.RunCmd2(probe("exit 0"), show);
    } catch (e) {
        caught = e;
    }
    check(caught !== null, what + " throws");
    if (caught !== null) {
        checkEqual(caught.number, -2146828282, what + ": e.number is 0x800A0006 as a signed number");
        checkEqual((caught.number >>> 0).toString(16), "800a0006", what + ": e.number read unsigned");
        checkEqual(caught.description, "Overflow", what + ": e.description is Overflow");
    }
    checkLog(mark, member === "RunCmd" ? [] : ["[RunCmd2] strCmd = " + probe("exit 0")],
             what + (member === "RunCmd" ? " logs nothing" : " logs only its command line"));
}

// ---- strings at the boundary ----
// The empty string, and undefined (an empty variant), both reach the server as an empty command line.
checkEqual(server.RunCmd2("", 0), "failed to execute command", "RunCmd2 of the empty string cannot launch");
checkEqual(server.RunCmd2(undefined, 0), "failed to execute command", "RunCmd2 of undefined cannot launch");

// Zero characters: in a result they arrive inside the string; in an argument the server gets
// them (its log shows them) while the program's command line ends at the first.
result = server.RunCmd2(probe("hex 410042"), 0);
check(result.length === 3 && result.charCodeAt(1) === 0 && result.charAt(2) === "B",
      "zero bytes of output arrive as zero characters: [" + shown(result) + "]");
mark = logMark();
checkEqual(server.RunCmd2(probe("cmdline") + "\0 after-zero", 0), probe("cmdline"),
           "the program's command line ends at a zero character");
entries = logEntriesSince(mark);
checkEqual(entries[0], "[RunCmd2] strCmd = " + probe("cmdline") + "\0 after-zero",
           "the server received the command line whole");

// Non-ASCII text: what code page 1252 has reaches the program; a command line with anything it
// lacks is not started.
checkEqual(server.RunCmd2(probe("cmdline") + " \u00e9\u00fc\u20ac", 0),
           probe("cmdline") + " \u00e9\u00fc\u20ac", "non-ASCII text reaches the program in code page 1252");
checkEqual(server.RunCmd2(probe("cmdline") + " \u00e9\u00fc\u20ac \u65e5\u672c", 0),
           "failed to execute command", "a command line with characters that 1252 lacks is not started");

// 1 MiB of output, whole and in order.
var size = 1048576, expected = [], length = 0, line = 0, piece;
while (length < size) {
    piece = line + ":abcdefghijklmnopqrstuvwxyz\n";
    expected.push(piece);
    length += piece.length;
    line++;
}
result = server.RunCmd2(probe("pattern " + size), 0);
checkEqual(result.length, size, "RunCmd2 returns 1 MiB of output");
check(result === expected.join("").substring(0, size), "the 1 MiB arrive whole and in order");

server = null;
finish();
