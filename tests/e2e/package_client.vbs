' Creates the installed server by its ProgID and has it capture one line; prints what it got.
' Wine's cscript ends silently on an unhandled error: every step checks Err itself.
Option Explicit
Dim server, output
On Error Resume Next
Set server = CreateObject("Kelvora.morvaneCom")
If Err.Number <> 0 Then
    WScript.Echo "FAILED: CreateObject(""Kelvora.morvaneCom""): error " & Err.Number & " " & Err.Description
    WScript.Quit 1
End If
output = server.RunCmd2("cmd /c echo captured by the installed server", 0)
If Err.Number <> 0 Then
    WScript.Echo "FAILED: RunCmd2: error " & Err.Number & " " & Err.Description
    WScript.Quit 1
End If
' Released before the end: Wine's cscript does not release a script's objects when it quits.
Set server = Nothing
WScript.Echo "captured: " & Replace(Replace(output, vbCr, ""), vbLf, "")
WScript.Echo "ALL CHECKS PASSED"
