' Runs command lines through morvaneCom and prints what came back.
'   cscript //nologo run-and-capture.vbs ["command line to capture"]
' Needs morvaneCom.exe registered (morvaneCom.exe /RegServer).
Option Explicit

Dim server, commandLine, output
Set server = CreateObject("Kelvora.morvaneCom")

commandLine = "cmd /c echo Hello from morvaneCom"
If WScript.Arguments.Count > 0 Then commandLine = WScript.Arguments(0)

' RunCmd2: everything the program writes to standard output and standard error, as one string.
' 0 hides the program's window.
output = server.RunCmd2(commandLine, 0)
WScript.Echo "RunCmd2 returned: " & output

' RunCmd: starts a program and, with True, waits for it to end. True means it was started
' (and waited for); the program's own exit code does not count.
WScript.Echo "RunCmd waited: " & CStr(server.RunCmd("cmd /c exit 3", 0, True))

' A program that cannot be started is no run-time error: RunCmd gives False, RunCmd2 gives
' "failed to execute command", and _debug.log beside morvaneCom.exe has the system's error code.
WScript.Echo "RunCmd of a missing program: " & CStr(server.RunCmd("no-such-program.exe", 0, False))

' morvane: runs the engine morvane.dll beside morvaneCom.exe, hidden, with these arguments, and
' returns its output (or a message that the engine is not there).
WScript.Echo "morvane returned: " & server.morvane("--help")

' A show-window value that does not fit in 16 bits is run-time error 6, "Overflow".
On Error Resume Next
output = server.RunCmd2(commandLine, 70000)
If Err.Number <> 0 Then WScript.Echo "RunCmd2 with wShowWindow 70000: error " & Err.Number & ", " & Err.Description
On Error GoTo 0

Set server = Nothing
