' Creates both classes of the server by their ProgIDs: the three methods of morvaneCom, then
' morvaneRunner's Run with an exit code, a timeout that fires and an argument array.
' Usage: cscript //nologo demo.vbs <directory of morvaneCom.exe>
' A step that fails, or gives another result than the one it shows, prints why and ends the
' script with exit code 1. The script catches errors itself: on an unhandled one, Wine's cscript
' ends silently with exit code 0.
Option Explicit
Dim fso, server, runner, home, logPath, logStart, result, probe, arguments

On Error Resume Next
Set fso = CreateObject("Scripting.FileSystemObject")
Succeeded "CreateObject(""Scripting.FileSystemObject"")"
home = WScript.Arguments(0)
Succeeded "reading the argument (the directory of morvaneCom.exe)"
logPath = home & "\_debug.log"
logStart = 0
If fso.FileExists(logPath) Then logStart = fso.GetFile(logPath).Size
Succeeded "reading the size of " & logPath

' ---- The first class, morvaneCom -------------------------------------------------------------
Set server = CreateObject("Kelvora.morvaneCom")
Succeeded "CreateObject(""Kelvora.morvaneCom"") (is morvaneCom.exe registered? morvaneCom.exe /RegServer)"

' Start a program and wait for it; its exit code (3 here) does not make the call fail.
result = server.RunCmd("cmd /c exit 3", 0, True)
Succeeded "RunCmd"
WScript.Echo "RunCmd(""cmd /c exit 3"", hidden, wait)  -> " & result

' Start a program hidden and get back everything it printed, standard error included.
result = server.RunCmd2("cmd /c echo Hello from a hidden program & echo and from its standard error 1>&2", 0)
Succeeded "RunCmd2"
WScript.Echo "RunCmd2(...) -> " & result

' Run the conversion engine beside the server with these arguments.
result = server.morvane("out ""engine ran with its arguments""")
Succeeded "morvane"
WScript.Echo "morvane(...) -> " & result

' A show-window value that does not fit in 16 bits is an overflow (run-time error 6).
result = server.RunCmd("cmd /c exit 0", 32768, True)
If Err.Number <> 6 Then Failed "RunCmd with wShowWindow 32768 (expected error 6, Overflow)"
WScript.Echo "RunCmd with wShowWindow 32768 -> error " & Err.Number & ": " & Err.Description
Err.Clear

Set server = Nothing

' ---- The second class, morvaneRunner ---------------------------------------------------------
Set runner = CreateObject("Kelvora.morvaneRunner")
Succeeded "CreateObject(""Kelvora.morvaneRunner"")"
WScript.Echo ""

' Run waits for the program and hands back its exit code and its output; nothing flashes.
Set result = runner.Run("cmd /c echo Hello from morvaneRunner& exit 3")
Succeeded "Run"
WScript.Echo "Run(""cmd /c echo Hello from morvaneRunner& exit 3"") -> ExitCode " & _
    result.ExitCode & ", Output """ & Replace(result.Output, vbCrLf, "") & """"
Expect result.ExitCode = 3 And Not result.TimedOut, "Run: exit code 3, not timed out"

' A timeout in seconds ends the program and everything it started (exit code 1).
probe = home & "\fixtures\probe.exe"
Set result = runner.Run(Array(probe, "sleep", "60000"), 1.5)
Succeeded "Run with a timeout"
WScript.Echo "Run(a 60-second program, TimeoutSeconds 1.5) -> TimedOut " & result.TimedOut & _
    " after " & FormatNumber(result.Seconds, 1) & " s, ExitCode " & result.ExitCode
Expect result.TimedOut And result.ExitCode = 1 And result.Seconds < 30, "Run: the timeout ended it"

' An array is the program and its arguments: each element arrives as one argument, quoted as
' needed. The test probe's "argv" writes back each argument it received (shown in brackets).
Set result = runner.Run(Array(probe, "argv", "two words", "C:\My Files\", "say ""hi"""))
Succeeded "Run with an argument array"
arguments = Replace(result.Output, Chr(0), "] [")
If Len(arguments) > 2 Then arguments = "[" & Left(arguments, Len(arguments) - 2)
WScript.Echo "Run(Array(probe, ""argv"", ""two words"", ""C:\My Files\"", ""say """"hi"""""")) -> " & arguments
Expect arguments = "[two words] [C:\My Files\] [say ""hi""]", "Run: each element arrived as one argument"

Set result = Nothing
Set runner = Nothing

' Read whole and cut: Wine's TextStream has no Skip.
Dim stream, text
Set stream = fso.OpenTextFile(logPath, 1)
Succeeded "opening " & logPath
text = Mid(stream.ReadAll, logStart + 1)
Succeeded "reading " & logPath
stream.Close
WScript.Echo ""
WScript.Echo "New entries in " & logPath & ":"
WScript.Echo text
WScript.Quit 0

' Ends the script with exit code 1 when the step before it raised an error.
Sub Succeeded(what)
    If Err.Number <> 0 Then Failed what
End Sub

Sub Failed(what)
    Dim number, description
    number = CStr(Err.Number)
    If Err.Number < 0 Then number = "0x" & Hex(Err.Number)  ' an HRESULT
    description = Err.Description
    If description = "" Then description = "(no description)"
    WScript.Echo "FAILED: " & what & ": error " & number & ": " & description
    Quit1
End Sub

' Ends the script with exit code 1 when a result is not the one the demo shows.
Sub Expect(condition, what)
    If Not condition Then
        WScript.Echo "FAILED: " & what
        Quit1
    End If
End Sub

Sub Quit1()
    ' Released before the end: a script host may not release a script's objects at Quit.
    Set result = Nothing
    Set server = Nothing
    Set runner = Nothing
    WScript.Quit 1
End Sub
