// Talks to running programs through morvaneRunner from JScript: input, an environment from a
// JScript array, and the output line by line as it arrives.
//   cscript //nologo talk.js
// Needs morvaneCom.exe registered (morvaneCom.exe /RegServer registers both of its classes).
var runner = new ActiveXObject("Kelvora.morvaneRunner");

// An argument in the middle cannot be left out in JScript: undefined stands for it.
var result = runner.Run("cmd /v:on /c \"set /p NAME=&& echo Hello !NAME!\"", 10, "", "ansi", "world\r\n");
WScript.Echo("Input: " + result.Output.replace(/\r\n/g, ""));

result = runner.Run("cmd /c echo %GREETING%", 0, "", "ansi", undefined, ["GREETING=hello from JScript"]);
WScript.Echo("Environment: " + result.Output.replace(/\r\n/g, ""));

var process = runner.Start("cmd /v:on /c \"set /p FRUIT=&& echo got: !FRUIT!\"");
process.WriteLine("cherry");
process.CloseInput();
var line;
while ((line = process.ReadLine(10)) !== undefined && !(line === "" && process.AtEndOfOutput)) {
    WScript.Echo("Line: " + line);
}
