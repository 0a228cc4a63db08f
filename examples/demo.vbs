' Creates the server by its ProgID and calls each of its three methods.
' Usage: cscript //nologo demo.vbs <directory of morvaneCom.exe>
' A step that fails prints its error and ends the script with exit code 1. The script catches
' errors itself: on an unhandled one, Wine's cscript ends silently with exit code 0.
Option Explicit
Dim fso, server, home, logPath, logStart, result

On Error Resume Next
Set fso = CreateObject("Scripting.FileSystemObject")
Succeeded "CreateObject(""Scripting.FileSystemObject"")"
home = WScript.Arguments(0)
Succeeded "reading the argument (the directory of morvaneCom.exe)"
logPath = home & "\_debug.log"
logStart = 0
If fso.FileExists(logPath) Then logStart = fso.GetFile(logPath).Size
Succeeded "reading the size of " & logPath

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
    ' Released before the end: a script host may not release a script's objects at Quit.
    Set server = Nothing
    WScript.Quit 1
End Sub
