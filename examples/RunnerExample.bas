Attribute VB_Name = "RunnerExample"
' A VBA module (Excel, Word, Access...) for the class morvaneRunner: File > Import File..., then
' run RunnerDemo. Needs morvaneCom.exe registered (morvaneCom.exe /RegServer registers both of its
' classes). Works from 32- and 64-bit Office alike: the server is a process of its own.
'
' Bound late, as here, it needs no reference. To bind early instead (IntelliSense, checked names),
' tick "KelvoraRunner" under Tools > References and write
'     Dim runner As KelvoraRunner.morvaneRunner
'     Set runner = New KelvoraRunner.morvaneRunner
'     Dim result As KelvoraRunner.RunResult
Option Explicit

' Runs a command line hidden and returns its output; the exit code comes back through exitCode.
' A program still running after timeoutSeconds is ended, with everything it started.
Public Function RunCaptured(ByVal commandLine As String, ByRef exitCode As Long, _
                            Optional ByVal timeoutSeconds As Double = 0) As String
    Dim runner As Object, result As Object
    Set runner = CreateObject("Kelvora.morvaneRunner")
    Set result = runner.Run(commandLine, TimeoutSeconds:=timeoutSeconds)
    If result.TimedOut Then Debug.Print "timed out after " & result.Seconds & " s"
    exitCode = result.ExitCode
    RunCaptured = result.Output
End Function

Public Sub RunnerDemo()
    Dim runner As Object, result As Object, process As Object, code As Long
    Set runner = CreateObject("Kelvora.morvaneRunner")

    Debug.Print RunCaptured("cmd /c ver", code), "exit code " & code

    ' Parameters by name, in any order; those left out take their defaults.
    Set result = runner.Run(CommandLine:="cmd /c dir", Encoding:="oem", _
                            WorkingDirectory:=Environ("USERPROFILE"))
    Debug.Print result.Output

    ' The program and its arguments as an array: paths with spaces need no quoting by hand.
    Set result = runner.Run(Array(Environ("WINDIR") & "\System32\where.exe", "/r", _
                                  Environ("ProgramFiles"), "*.chm"), TimeoutSeconds:=30)
    Debug.Print result.ExitCode, result.Output

    ' A program in the background: poll it, wait with a limit, end it with its whole tree.
    Set process = runner.Start("ping -n 60 127.0.0.1")
    Debug.Print "running: " & process.Running
    If Not process.Wait(TimeoutSeconds:=2.5) Then process.Terminate
    Debug.Print "output so far: " & process.Output

    ' Failures are run-time errors: the system's text for a program not found, error 5 for bad
    ' arguments (unknown encoding, negative timeout, a batch file given as an array).
    On Error Resume Next
    Set result = runner.Run("no-such-program.exe")
    If Err.Number <> 0 Then Debug.Print "error &H" & Hex(Err.Number) & ": " & Err.Description
    On Error GoTo 0
End Sub
