' Runs programs through morvaneRunner: output with exit code, a timeout, encodings, arguments as
' an array, a working directory, a program in the background, and errors.
'   cscript //nologo runner.vbs
' Needs morvaneCom.exe registered (morvaneCom.exe /RegServer registers both of its classes).
Option Explicit

Dim runner, result, process
Set runner = CreateObject("Kelvora.morvaneRunner")

' Run waits until the program has ended and hands back its output, exit code and more. Nothing
' flashes: the program runs hidden.
Set result = runner.Run("cmd /c echo Hello from morvaneRunner& exit 3")
WScript.Echo "Output: " & Replace(result.Output, vbCrLf, "")
WScript.Echo "ExitCode: " & result.ExitCode

' A timeout in seconds (fractions count) ends the program and everything it started.
Set result = runner.Run("ping -n 30 127.0.0.1", 1.5)
WScript.Echo "TimedOut: " & result.TimedOut & " after " & FormatNumber(result.Seconds, 1) & " s"

' The encoding of the output: "ansi" (the default), "oem" (cmd's own commands, e.g. dir),
' "utf-8" (git, node, python), "utf-16" (cmd /u) or a code page number such as "850".
Set result = runner.Run("cmd /u /c echo Hello", 0, "", "utf-16")
WScript.Echo "UTF-16: " & Replace(result.Output, vbCrLf, "")

' An array is the program and its arguments, each quoted as needed: no hand-quoting of paths
' with spaces.
Set result = runner.Run(Array("cmd", "/c", "echo", "two words"))
WScript.Echo "Array: " & Replace(result.Output, vbCrLf, "")

Set result = runner.Run("cmd /c cd", 0, "C:\Windows")
WScript.Echo "WorkingDirectory: " & Replace(result.Output, vbCrLf, "")

' Start returns at once; the output is collected in the background.
Set process = runner.Start("ping -n 2 127.0.0.1")
WScript.Echo "Started, running: " & process.Running
WScript.Echo "Wait: " & process.Wait(30) & ", ExitCode: " & process.ExitCode

' Terminate ends the program's whole tree; so does letting go of a running process object.
Set process = runner.Start("ping -n 60 127.0.0.1")
process.Terminate
WScript.Echo "Terminated: " & process.Wait(10) & ", ExitCode: " & process.ExitCode
Set process = Nothing

' Failures are run-time errors with the system's own text; bad arguments are error 5.
On Error Resume Next
Set result = runner.Run("no-such-program.exe")
WScript.Echo "Missing program: error &H" & Hex(Err.Number) & ", " & Err.Description
Err.Clear
Set result = runner.Run("cmd /c ver", 0, "", "klingon")
WScript.Echo "Unknown encoding: error " & Err.Number & ", " & Err.Description
On Error GoTo 0

Set result = Nothing
Set runner = Nothing
