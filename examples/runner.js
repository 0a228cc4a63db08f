// Runs programs through morvaneRunner from JScript: output with exit code, a timeout, an array of
// arguments, a program in the background, and errors.
//   cscript //nologo runner.js
// Needs morvaneCom.exe registered (morvaneCom.exe /RegServer registers both of its classes).
var runner = new ActiveXObject("Kelvora.morvaneRunner");
function line(text) { return text.replace(/\r?\n$/, ""); }

// Optional arguments may be left out: TimeoutSeconds 0 (none), WorkingDirectory "", Encoding "ansi".
var result = runner.Run("cmd /c echo Hello from morvaneRunner& exit 3");
WScript.Echo("Output: " + line(result.Output));
WScript.Echo("ExitCode: " + result.ExitCode);

result = runner.Run("ping -n 30 127.0.0.1", 1.5);
WScript.Echo("TimedOut: " + result.TimedOut + " after " + result.Seconds.toFixed(1) + " s");

// A JScript array works as the list of arguments too.
result = runner.Run(["cmd", "/c", "echo", "two words"]);
WScript.Echo("Array: " + line(result.Output));

var process = runner.Start("ping -n 2 127.0.0.1");
WScript.Echo("Started, running: " + process.Running);
WScript.Echo("Wait: " + process.Wait(30) + ", ExitCode: " + process.ExitCode);

try {
    runner.Run("no-such-program.exe");
} catch (e) {
    // e.number is the HRESULT as a signed number.
    WScript.Echo("Missing program: error 0x" + (e.number >>> 0).toString(16) + ", " + e.description);
}
try {
    runner.Run("cmd /c ver", -1);
} catch (e) {
    WScript.Echo("Negative timeout: error " + (e.number & 0xFFFF) + ", " + e.description);
}
process = null;
result = null;
runner = null;
