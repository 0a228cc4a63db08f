' Creates both classes by their ProgIDs and has each run one command; prints what each returned:
'   "served: Kelvora.morvaneCom: <output>", "served: Kelvora.morvaneRunner: <output>", or
'   "not created: <ProgID>: error <number> <description>" for a class that cannot be created.
' Wine's cscript ends silently on an unhandled error: every step checks Err itself.
Option Explicit
Dim failed
failed = False

Function Line(text)
    Line = Replace(Replace(text, vbCr, ""), vbLf, "")
End Function

Sub Serve(progId)
    Dim server, output
    On Error Resume Next
    Set server = CreateObject(progId)
    If Err.Number <> 0 Then
        WScript.Echo "not created: " & progId & ": error " & Err.Number & " " & Err.Description
        failed = True
        Exit Sub
    End If
    If progId = "Kelvora.morvaneRunner" Then
        output = server.Run("cmd /c echo run by the installed runner").Output
    Else
        output = server.RunCmd2("cmd /c echo captured by the installed server", 0)
    End If
    If Err.Number <> 0 Then
        WScript.Echo "FAILED: " & progId & ": error " & Err.Number & " " & Err.Description
        failed = True
    Else
        WScript.Echo "served: " & progId & ": " & Line(output)
    End If
    ' Released before the end: Wine's cscript does not release a script's objects when it quits.
    Set server = Nothing
End Sub

Serve "Kelvora.morvaneCom"
Serve "Kelvora.morvaneRunner"
If failed Then WScript.Quit 1
WScript.Echo "ALL CHECKS PASSED"
