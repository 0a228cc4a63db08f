// Runs command lines through morvaneCom and prints what came back.
//   cscript //nologo run-and-capture.js ["command line to capture"]
// Needs morvaneCom.exe registered (morvaneCom.exe /RegServer).
var server = new ActiveXObject("Kelvora.morvaneCom");

var commandLine = WScript.Arguments.length > 0 ? WScript.Arguments(0) : "cmd /c echo Hello from morvaneCom";

// RunCmd2: everything the program writes to standard output and standard error, as one string.
// 0 hides the program's window.
WScript.Echo("RunCmd2 returned: " + server.RunCmd2(commandLine, 0));

// RunCmd: starts a program and, with true, waits for it to end. true means it was started (and
// waited for); the program's own exit code does not count.
WScript.Echo("RunCmd waited: " + String(server.RunCmd("cmd /c exit 3", 0, true)));

// A program that cannot be started is no exception: RunCmd gives false, RunCmd2 gives
// "failed to execute command", and _debug.log beside morvaneCom.exe has the system's error code.
WScript.Echo("RunCmd of a missing program: " + String(server.RunCmd("no-such-program.exe", 0, false)));

// morvane: runs the engine morvane.dll beside morvaneCom.exe, hidden, with these arguments, and
// returns its output (or a message that the engine is not there).
WScript.Echo("morvane returned: " + server.morvane("--help"));

// A show-window value that does not fit in 16 bits throws. JScript shows the status as a signed
// number: -2146828282 is 0x800A0006, run-time error 6.
try {
    server.RunCmd2(commandLine, 70000);
} catch (e) {
    WScript.Echo("RunCmd2 with wShowWindow 70000: error 0x" + (e.number >>> 0).toString(16) + ", " + e.description);
}

// Drop the object: the server process ends a few seconds after its last object is gone.
server = null;
