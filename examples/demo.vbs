' Creates the server by its ProgID and calls each of its three methods.
' Usage: cscript //nologo demo.vbs <directory of morvaneCom.exe>
Option Explicit
Dim fso, server, home, logPath, logStart, result

Set fso = CreateObject("Scripting.FileSystemObject")
home = WScript.Arguments(0)
logPath = home & "\_debug.log"
logStart = 0
If fso.FileExists(logPath) Then logStart = fso.GetFile(logPath).Size

Set server = CreateObject("Kelvora.morvaneCom")

' Start a program and wait for it; its exit code (3 here) does not make the call fail.
result = server.RunCmd("cmd /c exit 3", 0, True)
WScript.Echo "RunCmd(""cmd /c exit 3"", hidden, wait)  -> " & result

' Start a program hidden and get back everything it printed, standard error included.
result = server.RunCmd2("cmd /c echo Hello from a hidden program & echo and from its standard error 1>&2", 0)
WScript.Echo "RunCmd2(...) -> " & result

' Run the conversion engine beside the server with these arguments.
result = server.morvane("out ""engine ran with its arguments""")
WScript.Echo "morvane(...) -> " & result

' A show-window value that does not fit in 16 bits is an overflow (run-time error 6).
On Error Resume Next
result = server.RunCmd("cmd /c exit 0", 32768, True)
WScript.Echo "RunCmd with wShowWindow 32768 -> error " & Err.Number & ": " & Err.Description
On Error GoTo 0

Set server = Nothing

' Read whole and cut: Wine's TextStream has no Skip.
Dim stream, text
Set stream = fso.OpenTextFile(logPath, 1)
text = Mid(stream.ReadAll, logStart + 1)
stream.Close
WScript.Echo ""
WScript.Echo "New entries in " & logPath & ":"
WScript.Echo text
