' The class morvaneRunner from VBScript, as a table of cases: exit codes, output, encodings, the
' argument array, the working directory, the timeout, Start/Wait/Terminate, the release of a
' running process, errors with their numbers, texts and log entries. Text outside code page 1252
' is checked by the C++ client (Wine's VBScript has no ChrW/AscW).
Dim runner : Set runner = CreateObject("Kelvora.morvaneRunner")

' Marker files that a grandchild would create, had it not been ended with its tree.
Function Marker(name)
    Dim path
    path = ScratchDir() & "runner-" & name & ".txt"
    If gFso.FileExists(path) Then gFso.DeleteFile path
    Marker = path
End Function

' A program that starts a grandchild (which makes the marker after 2.5 s) and then sleeps a minute.
Function TreeCommand(path)
    TreeCommand = Probe("spawn ""\""" & Fixture("probe.exe") & "\"" sleep 2500 touch \""" & path & _
                  "\"""" sleep 60000")
End Function

' The UTF-16 code units of ASCII text as argv_echo writes them.
Function AsciiHex(text)
    Dim i, units
    units = ""
    For i = 1 To Len(text)
        If i > 1 Then units = units & " "
        units = units & Right("000" & LCase(Hex(Asc(Mid(text, i, 1)))), 4)
    Next
    AsciiHex = units
End Function

Sub CheckError(number, what)
    CheckEqual Err.Number, number, what & ": error number"
    Check Err.Source = "Kelvora.morvaneRunner", what & ": the source is Kelvora.morvaneRunner (" & Err.Source & ")"
    Check Len(Err.Description) > 0, what & ": a description (" & Err.Description & ")"
End Sub

Dim r, p, mark, code, cases, i, value, lines, expected, markerPath, entries

CheckEqual runner.EnginePath, HomeDir() & "morvane.dll", "EnginePath is morvane.dll beside the server"

' ---- exit codes and output --------------------------------------------------------------------
For Each code In Array(0, 1, 3, 255, -1, 259)
    Set r = runner.Run(Probe("exit " & code))
    CheckEqual r.ExitCode, code, "exit code " & code
    CheckEqual r.TimedOut, False, "exit code " & code & ": not timed out"
Next
Set r = runner.Run(Probe("out hello err world exit 2"))
CheckEqual r.Output, "helloworld", "standard output and error on one pipe"
CheckEqual r.ExitCode, 2, "the exit code beside the output"
Check r.ProcessId > 0, "a process id (" & r.ProcessId & ")"
CheckEqual TypeName(r.Seconds), "Double", "Seconds is a Double"
Check r.Seconds >= 0, "Seconds is not negative (" & r.Seconds & ")"

' ---- the limit and Seconds: (verbs, TimeoutSeconds, timed out, exit code, least Seconds) ------
' 4294968 s is past the 49.7 days a wait in milliseconds holds: no limit, never a short one.
cases = Array( _
    Array("sleep 1000 exit 4", 0, False, 4, 0.9), _
    Array("sleep 2000 exit 5", 4294968, False, 5, 1.9))
For i = 0 To UBound(cases)
    Set r = runner.Run(Probe(cases(i)(0)), cases(i)(1))
    value = "[" & cases(i)(0) & "] with TimeoutSeconds " & cases(i)(1)
    CheckEqual r.TimedOut, cases(i)(2), value & ": timed out"
    CheckEqual r.ExitCode, cases(i)(3), value & ": exit code"
    Check r.Seconds >= cases(i)(4) And r.Seconds < 30, value & ": Seconds in seconds (" & r.Seconds & ")"
Next

' ---- encodings: (encoding, bytes the program writes, text expected) ---------------------------
cases = Array( _
    Array("ansi", "hex e9fc", Chr(&HE9) & Chr(&HFC)), _
    Array("ANSI", "hex 8294", Chr(&H82) & Chr(&H94)), _
    Array("1252", "hex 8294", Chr(&H82) & Chr(&H94)), _
    Array("850", "hex 8294", Chr(&HE9) & Chr(&HF6)), _
    Array("utf-8", "hex c3a9c3b6", Chr(&HE9) & Chr(&HF6)), _
    Array("UTF-8", "hex 41 sleep 300 hex c3 sleep 300 hex a9", "A" & Chr(&HE9)), _
    Array("utf-16", "hex e900f600", Chr(&HE9) & Chr(&HF6)), _
    Array("utf-16", "hex 41 sleep 300 hex 00e9 sleep 300 hex 00", "A" & Chr(&HE9)), _
    Array("ansi", "hex 4100420000", "A" & Chr(0) & "B" & Chr(0) & Chr(0)))
For i = 0 To UBound(cases)
    Set r = runner.Run(Probe(cases(i)(1)), 0, "", cases(i)(0))
    CheckEqual r.Output, cases(i)(2), "encoding " & cases(i)(0) & " of [" & cases(i)(1) & "]"
Next
' The default encoding is ANSI.
CheckEqual runner.Run(Probe("hex e9fc")).Output, Chr(&HE9) & Chr(&HFC), "without Encoding: ANSI"
' A double-byte character of code page 932 split by a pause between two writes decodes whole.
Set r = runner.Run(Probe("hex 4193 sleep 300 hex fa42"), 0, "", "932")
CheckEqual r.Output, runner.Run(Probe("hex 4193fa42"), 0, "", "932").Output, _
    "code page 932: a character split across two reads decodes as in one piece"
CheckEqual Len(r.Output), 3, "code page 932: two bytes give one character"

' ---- the argument array -------------------------------------------------------------------------
value = Array(Fixture("argv_echo.exe"), "a b", "q""uote", "trail\", "two spaces\\", "", "x")
Set r = runner.Run(value)
lines = Split(r.Output, vbLf)
CheckEqual UBound(lines), 7, "argv_echo wrote its command line and six arguments"
If UBound(lines) = 7 Then
    For i = 1 To 6
        CheckEqual lines(i), AsciiHex(value(i)), "argument " & i & " arrives as [" & value(i) & "]"
    Next
End If
CheckEqual r.ExitCode, 6, "argv_echo counted six arguments"

' ---- the working directory ------------------------------------------------------------------------
value = Left(ScratchDir(), Len(ScratchDir()) - 1)
mark = LogMark()
Set r = runner.Run(Probe("cwd exit 3"), 0, value)
CheckEqual LCase(r.Output), LCase(value), "the program runs in the working directory"
CheckLog mark, Array("[Run] strCmd = " & Probe("cwd exit 3"), "[Run] WorkingDirectory = " & value, _
    "[Run] ExitCode=3, TimedOut=False, Terminated=False, Bytes=" & Len(r.Output)), _
    "Run logs its command line, the working directory and its end"

' ---- the timeout ends the program and its grandchild ----------------------------------------------
markerPath = Marker("timeout")
mark = LogMark()
Set r = runner.Run(TreeCommand(markerPath), 1.5)
CheckEqual r.TimedOut, True, "the timeout ended the run"
CheckEqual r.ExitCode, 1, "a program ended by the timeout has exit code 1"
Check r.Seconds >= 1.4, "the run lasted the timeout (" & r.Seconds & " s)"
Check r.Seconds < 30, "and Seconds are seconds, not milliseconds (" & r.Seconds & ")"
entries = LogEntriesSince(mark)
If UBound(entries) >= 1 Then
    CheckEqual entries(UBound(entries)), "[Run] ExitCode=1, TimedOut=True, Terminated=True, Bytes=0", _
        "the end of a timed-out run is logged"
End If
Pause 3000
Check Not gFso.FileExists(markerPath), "the grandchild was ended with its tree (no marker)"

' ---- Start, Running, Wait, Output, ExitCode -------------------------------------------------------
mark = LogMark()
Set p = runner.Start(Probe("out first sleep 2000 out second exit 4"))
Check p.ProcessId > 0, "Start: a process id"
CheckEqual p.Running, True, "Start returns while the program runs"
On Error Resume Next
value = p.ExitCode
CheckError 5, "ExitCode while the program runs"
On Error GoTo 0
CheckEqual p.Wait(0.5), False, "Wait(0.5) at the limit: False"
CheckEqual p.Running, True, "still running after Wait(0.5)"
CheckEqual p.Wait(), True, "Wait(): True once the program and its output have ended"
CheckEqual p.Running, False, "no longer running"
CheckEqual p.ExitCode, 4, "the exit code after the end"
CheckEqual p.Output, "firstsecond", "Output is everything it wrote"
CheckLog mark, Array("[Start] strCmd = " & Probe("out first sleep 2000 out second exit 4"), _
    "[Start] ExitCode=4, TimedOut=False, Terminated=False, Bytes=11"), "Start logs its command line and its end"
Set p = Nothing

' ---- Terminate ends the tree ------------------------------------------------------------------------
markerPath = Marker("terminate")
Set p = runner.Start(TreeCommand(markerPath))
CheckEqual p.Wait(0.5), False, "the tree runs"
p.Terminate
CheckEqual p.Wait(5), True, "after Terminate the program has ended"
CheckEqual p.Running, False, "and is not running"
CheckEqual p.ExitCode, 1, "a terminated program has exit code 1"
Set p = Nothing

' ---- the release of a running process ends its tree ---------------------------------------------------
Dim releasedMarker : releasedMarker = Marker("release")
Set p = runner.Start(TreeCommand(releasedMarker))
CheckEqual p.Wait(0.5), False, "the released tree runs"
Set p = Nothing
Pause 3000
Check Not gFso.FileExists(markerPath), "Terminate ended the grandchild (no marker)"
Check Not gFso.FileExists(releasedMarker), "releasing the last reference ended the tree (no marker)"

' ---- errors -----------------------------------------------------------------------------------------------
mark = LogMark()
On Error Resume Next
Set r = runner.Run("no-such-program-here.exe")
CheckError &H80070002, "a program that does not exist"
expected = Err.Description
On Error GoTo 0
CheckLog mark, Array("[Run] strCmd = no-such-program-here.exe", "[Run] Error=0x80070002, " & expected), _
    "a program not found is logged with its error"

cases = Array( _
    Array("unknown encoding", Probe("exit 0"), 0, "", "klingon"), _
    Array("code page the system lacks", Probe("exit 0"), 0, "", "99999"), _
    Array("negative timeout", Probe("exit 0"), -1, "", "ansi"), _
    Array("batch file in an array", Array("build.bat", "a b"), 0, "", "ansi"), _
    Array("cmd file in an array", Array("C:\x\BUILD.CMD"), 0, "", "ansi"), _
    Array("an empty array", Array(), 0, "", "ansi"), _
    Array("a number for a command line", 42, 0, "", "ansi"))
For i = 0 To UBound(cases)
    mark = LogMark()
    On Error Resume Next
    Set r = runner.Run(cases(i)(1), cases(i)(2), cases(i)(3), cases(i)(4))
    CheckError 5, cases(i)(0)
    Check Left(Err.Description, 35) = "Invalid procedure call or argument:", cases(i)(0) & ": the description says what was wrong"
    expected = Err.Description
    On Error GoTo 0
    entries = LogEntriesSince(mark)
    Check UBound(entries) >= 0, cases(i)(0) & ": the failure is logged"
    If UBound(entries) >= 0 Then
        CheckEqual entries(UBound(entries)), "[Run] Error=0x800A0005, " & expected, cases(i)(0) & ": its log entry"
    End If
Next

On Error Resume Next
Set r = runner.Run(Probe("exit 0"), 0, ScratchDir() & "no-such-directory")
Check Err.Number <> 0 And (Err.Number And &HFFFF0000) = &H80070000, _
    "a working directory that does not exist: a system error (" & Hex(Err.Number) & " " & Err.Description & ")"
Set p = runner.Start("no-such-program-here.exe")
CheckError &H80070002, "Start of a program that does not exist"
On Error GoTo 0
Set p = runner.Start(Probe("exit 0"))
On Error Resume Next
value = p.Wait(-2)
CheckError 5, "Wait with a negative timeout"
On Error GoTo 0
CheckEqual p.Wait(10), True, "the process ends"
Set p = Nothing

Set r = Nothing
Set runner = Nothing
Finish
