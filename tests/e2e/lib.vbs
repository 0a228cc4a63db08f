' Helpers shared by the end-to-end VBScript tests; run.sh puts them in front of each test.
Dim gFailures : gFailures = 0
Dim gShell : Set gShell = CreateObject("WScript.Shell")
Dim gFso : Set gFso = CreateObject("Scripting.FileSystemObject")

Function EnvVar(name)
    Dim value, cut
    value = gShell.ExpandEnvironmentStrings("%" & name & "%")
    ' Wine's WScript.Shell counts the terminating zero character into the result.
    cut = InStr(value, Chr(0))
    If cut > 0 Then value = Left(value, cut - 1)
    EnvVar = value
End Function

' The directory of the registered server, with a trailing backslash.
Function HomeDir()
    HomeDir = EnvVar("MORVANE_HOME") & "\"
End Function

Function ScratchDir()
    ScratchDir = EnvVar("MORVANE_SCRATCH") & "\"
End Function

Function Fixture(name)
    Fixture = EnvVar("MORVANE_FIXTURES") & "\" & name
End Function

' A command line that runs the probe fixture with the given verbs.
Function Probe(verbs)
    Probe = """" & Fixture("probe.exe") & """ " & verbs
End Function

' Waits the given time. Wine's WScript has no Sleep (error 445): the probe sleeps instead.
Sub Pause(milliseconds)
    gShell.Run Probe("sleep " & milliseconds), 0, True
End Sub

' Waits until a file exists, up to the given time; tells whether it does.
Function WaitForFile(path, milliseconds)
    Dim waited
    waited = 0
    Do While Not gFso.FileExists(path) And waited < milliseconds
        Pause 100
        waited = waited + 100
    Loop
    WaitForFile = gFso.FileExists(path)
End Function

Sub Check(condition, what)
    If condition Then
        WScript.Echo "ok   " & what
    Else
        gFailures = gFailures + 1
        WScript.Echo "FAIL " & what
    End If
End Sub

Sub CheckEqual(actual, expected, what)
    If actual = expected Then
        WScript.Echo "ok   " & what
    Else
        gFailures = gFailures + 1
        WScript.Echo "FAIL " & what & ": got [" & actual & "], expected [" & expected & "]"
    End If
End Sub

Function LogPath()
    LogPath = HomeDir() & "_debug.log"
End Function

' Where the log ends now; LogEntriesSince reads what was appended after it.
Function LogMark()
    If gFso.FileExists(LogPath()) Then LogMark = gFso.GetFile(LogPath()).Size Else LogMark = 0
End Function

' The messages of the entries appended since the mark, without the "KelvoraCom: Run Time: <stamp>; "
' prefix; a message that spans lines keeps its line breaks.
Function LogEntriesSince(mark)
    ' Built as one string split at the end: Wine's VBScript crashes on ReDim of a dynamic array.
    Const kSeparator = "<<entry>>"
    Dim stream, text, lines, joined, count, i, line
    text = ""
    If gFso.FileExists(LogPath()) Then
        If gFso.GetFile(LogPath()).Size > mark Then
            ' Read whole and cut: Wine's TextStream has no Skip. One byte per character here.
            Set stream = gFso.OpenTextFile(LogPath(), 1)
            text = Mid(stream.ReadAll, mark + 1)
            stream.Close
        End If
    End If
    If Right(text, 2) = vbCrLf Then text = Left(text, Len(text) - 2)
    joined = ""
    count = 0
    If text <> "" Then
        lines = Split(text, vbCrLf)
        For i = 0 To UBound(lines)
            line = lines(i)
            If Left(line, 22) = "KelvoraCom: Run Time: " Then
                If count > 0 Then joined = joined & kSeparator
                joined = joined & Mid(line, InStr(line, "; ") + 2)
                count = count + 1
            ElseIf count > 0 Then
                joined = joined & vbCrLf & line
            End If
        Next
    End If
    If count = 0 Then LogEntriesSince = Array() Else LogEntriesSince = Split(joined, kSeparator)
End Function

' Checks that the entries since the mark are exactly the expected ones, in order.
Sub CheckLog(mark, expected, what)
    Dim entries, i, same
    entries = LogEntriesSince(mark)
    same = (UBound(entries) = UBound(expected))
    If same Then
        For i = 0 To UBound(expected)
            If entries(i) <> expected(i) Then same = False
        Next
    End If
    If same Then
        WScript.Echo "ok   " & what
    Else
        gFailures = gFailures + 1
        WScript.Echo "FAIL " & what & ": log entries were"
        For i = 0 To UBound(entries)
            WScript.Echo "       [" & entries(i) & "]"
        Next
        WScript.Echo "     expected"
        For i = 0 To UBound(expected)
            WScript.Echo "       [" & expected(i) & "]"
        Next
    End If
End Sub

' Ends the test. run.sh counts a test as passed only when this line is printed: Wine's cscript
' ends with exit code 0 when a script stops on a run-time error.
Sub Finish()
    If gFailures > 0 Then
        WScript.Echo gFailures & " check(s) failed"
        WScript.Quit 1
    End If
    WScript.Echo "ALL CHECKS PASSED"
    WScript.Quit 0
End Sub

' ---- the test ----
