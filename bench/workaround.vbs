' The scripter's ways to capture a program's output, timed from inside cscript (activation
' and cscript's own start are left out, as the C++ client leaves out activation):
'   cscript workaround.vbs workaround PROBE SCRATCH (SIZE RUNS)...
'       without the server: WScript.Shell.Run "cmd /c PROBE pattern SIZE > file", hidden and
'       waited for, then FileSystemObject ReadAll and the file deleted
'   cscript workaround.vbs server PROBE SCRATCH (SIZE RUNS)...
'       the server's RunCmd2 through late binding, warm
' Prints each run's time and "RESULT <case> <size> <median seconds> <runs>".
Option Explicit

Const kMaxRuns = 50  ' a fixed array: Wine's VBScript crashes on ReDim of a dynamic array
Dim gShell : Set gShell = CreateObject("WScript.Shell")
Dim gFso : Set gFso = CreateObject("Scripting.FileSystemObject")
Dim gServer

' Timer counts seconds since midnight (in single precision under Wine: steps of about 8 ms
' late in the day); a run that crosses midnight is corrected.
Function Since(start)
    Dim elapsed
    elapsed = Timer - start
    If elapsed < 0 Then elapsed = elapsed + 86400
    Since = elapsed
End Function

Function PatternCommand(probe, size)
    PatternCommand = """" & probe & """ pattern " & size
End Function

' Returns the seconds taken, or -1 when the text read back is not the size written.
Function TimeWorkaround(probe, scratch, size)
    Dim file, start, stream, text
    file = scratch & "\workaround-" & size & ".txt"
    start = Timer
    ' The outer quotes keep cmd from stripping the quotes around the paths.
    gShell.Run "cmd /c """ & PatternCommand(probe, size) & " > """ & file & """""", 0, True
    Set stream = gFso.OpenTextFile(file, 1)
    text = stream.ReadAll
    stream.Close
    gFso.DeleteFile file
    TimeWorkaround = Since(start)
    If Len(text) <> size Then TimeWorkaround = -1
End Function

Function TimeServer(probe, size)
    Dim start, text
    start = Timer
    text = gServer.RunCmd2(PatternCommand(probe, size), 0)
    TimeServer = Since(start)
    If Len(text) <> size Then TimeServer = -1
End Function

Function MedianOf(values, count)
    Dim i, j, swap
    For i = 1 To count - 1
        For j = i To 1 Step -1
            If values(j) < values(j - 1) Then
                swap = values(j) : values(j) = values(j - 1) : values(j - 1) = swap
            End If
        Next
    Next
    If count Mod 2 = 1 Then
        MedianOf = values(count \ 2)
    Else
        MedianOf = (values(count \ 2 - 1) + values(count \ 2)) / 2
    End If
End Function

Sub Measure(mode, name, probe, scratch, size, runs)
    Dim times(50), run, seconds, line, failed
    line = name & " " & size & " bytes, runs:"
    failed = False
    For run = 0 To runs - 1
        If mode = "server" Then
            seconds = TimeServer(probe, size)
        Else
            seconds = TimeWorkaround(probe, scratch, size)
        End If
        If seconds < 0 Then failed = True
        times(run) = seconds
        line = line & " " & FormatNumber(seconds, 4, True, False, False)
    Next
    WScript.Echo line
    If failed Then
        WScript.Echo "FAILED " & name & " " & size & ": the text read back was not the size written"
    Else
        ' Str-like output with a dot whatever the locale: the report is read by awk.
        WScript.Echo "RESULT " & name & " " & size & " " & _
            Replace(FormatNumber(MedianOf(times, runs), 6, True, False, False), ",", ".") & " " & runs
    End If
End Sub

Dim args, mode, probe, scratch, i, name
Set args = WScript.Arguments
mode = args(0)
probe = args(1)
scratch = args(2)
If mode = "server" Then
    name = "case3-vbscript"
    Set gServer = CreateObject("Kelvora.morvaneCom")
    gServer.RunCmd2 """" & probe & """ lines 1 0", 0  ' warm: activation is not timed
Else
    name = "case4"
End If
For i = 3 To args.Count - 1 Step 2
    If CLng(args(i + 1)) > kMaxRuns Then
        WScript.Echo "at most " & kMaxRuns & " runs"
        WScript.Quit 2
    End If
    Measure mode, name, probe, scratch, CLng(args(i)), CLng(args(i + 1))
Next
