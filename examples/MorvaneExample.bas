Attribute VB_Name = "MorvaneExample"
' A VBA module (Excel, Word, Access...): File > Import File..., then run RunAndCapture.
' Needs morvaneCom.exe registered (morvaneCom.exe /RegServer). Works from 32- and 64-bit Office
' alike: the server is a process of its own.
'
' Bound late, as here, it needs no reference. To bind early instead (IntelliSense, checked
' names), tick "Kelvora" under Tools > References and write
'     Dim server As Kelvora.morvaneCom
'     Set server = New Kelvora.morvaneCom
Option Explicit

' Runs a command line hidden and returns everything it wrote to standard output and standard error.
Public Function Capture(ByVal commandLine As String) As String
    Dim server As Object
    Set server = CreateObject("Kelvora.morvaneCom")
    Capture = server.RunCmd2(commandLine, 0)   ' 0: hidden window
End Function

' Starts a command line and waits until it ends; True when it was started and waited for
' (its exit code does not count), False when it could not be started.
Public Function RunAndWait(ByVal commandLine As String) As Boolean
    Dim server As Object
    Set server = CreateObject("Kelvora.morvaneCom")
    RunAndWait = server.RunCmd(strCmdLine:=commandLine, wShowWindow:=0, bWait:=True)
End Function

Public Sub RunAndCapture()
    Dim server As Object
    Set server = CreateObject("Kelvora.morvaneCom")

    Debug.Print "RunCmd2 returned: " & server.RunCmd2("cmd /c echo Hello from morvaneCom", 0)
    Debug.Print "RunCmd waited: " & server.RunCmd("cmd /c exit 3", 0, True)

    ' A program that cannot be started is no run-time error: False, or "failed to execute
    ' command" from RunCmd2; _debug.log beside morvaneCom.exe has the system's error code.
    Debug.Print "RunCmd of a missing program: " & server.RunCmd("no-such-program.exe", 0, False)

    ' The conversion engine morvane.dll beside morvaneCom.exe, run hidden with these arguments.
    Debug.Print "morvane returned: " & server.morvane("--help")

    ' A show-window value outside -32768..32767 raises run-time error 6, "Overflow".
    On Error GoTo Failed
    Debug.Print server.RunCmd2("cmd /c echo never", 70000)
    Exit Sub
Failed:
    Debug.Print "RunCmd2 with wShowWindow 70000: error " & Err.Number & ", " & Err.Description
End Sub
