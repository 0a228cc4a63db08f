// Talking to a program from JScript: its arrays (an Environment) arrive as objects; an argument
// in the middle cannot be left out, so it is passed as undefined, which arrives as Empty and
// counts as left out; ReadLine's Empty is undefined here.
var runner = new ActiveXObject("Kelvora.morvaneRunner");

var r, p, lines, line, error;

r = runner.Run(probe("stdin"), 0, "", "ansi", "four");
checkEqual(r.Output, "stdin 4\n", "InputText reaches standard input, then its end");

r = runner.Run("cmd /c echo %MORVANE_TALK_JS%", 0, "", "ansi", undefined, ["MORVANE_TALK_JS=from a JScript array"]);
checkEqual(r.Output.replace(/\r?\n$/, ""), "from a JScript array", "a JScript array as the Environment");

r = runner.Run(probe("out a err b"), 0, "", "ansi", undefined, undefined, true);
checkEqual(r.Output + "|" + r.ErrorOutput, "a|b", "SeparateErrors true: two streams");

p = runner.Start(probe("stdin lines 2 0"), "", "ansi");
p.WriteLine("hello");
p.CloseInput();
lines = [];
for (;;) {
    line = p.ReadLine(20);
    if (line === undefined || (line === "" && p.AtEndOfOutput)) break;
    lines.push(line);
}
checkEqual(lines.join("|"), "stdin 7|line 0|line 1", "WriteLine and ReadLine");

p = runner.Start(probe("sleep 5000"));
check(p.ReadLine(0.5) === undefined, "ReadLine's timeout gives undefined");
p.Terminate();

error = errorOf(function () { runner.Run(probe("exit 0"), 0, "", "ansi", undefined, ["NOEQUALS"]); });
check(error !== null && (error.number & 0xFFFF) === 5, "a malformed Environment entry is error 5");
error = errorOf(function () { runner.Run(probe("exit 0"), 0, "", "ansi", undefined, "PATH=x"); });
check(error !== null && (error.number & 0xFFFF) === 5, "an Environment that is not an array is error 5");

finish();
