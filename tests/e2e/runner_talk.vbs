' Talking to a program from VBScript: standard input (InputText, Write, WriteLine, CloseInput),
' a separate error stream, the program's environment, and the pull reads (ReadOutput, ReadLine,
' AtEndOfOutput), with the errors of each and what the log keeps (never input or values).
Dim runner : Set runner = CreateObject("Kelvora.morvaneRunner")

Sub CheckError(number, what)
    CheckEqual Err.Number, number, what & ": error number"
    Check Len(Err.Description) > 0, what & ": a description (" & Err.Description & ")"
End Sub

' Whether any log entry since the mark contains the text.
Function LoggedSince(mark, text)
    Dim entry
    LoggedSince = False
    For Each entry In LogEntriesSince(mark)
        If InStr(entry, text) > 0 Then LoggedSince = True
    Next
End Function

' Every line ReadLine gives until the end (or until a wait runs out), each as [line].
Function LinesUntilTheEnd(process, timeoutSeconds)
    Dim line, lines
    lines = ""
    Do
        line = process.ReadLine(timeoutSeconds)
        If IsEmpty(line) Then Exit Do
        If line = "" And process.AtEndOfOutput Then Exit Do
        lines = lines & "[" & line & "]"
    Loop
    LinesUntilTheEnd = lines
End Function

Dim r, p, mark, cases, i, lines, v

' ---- InputText: (input, what the program counts) --------------------------------------------
cases = Array(Array("abc" & vbCrLf, "stdin 5"), Array("", "stdin 0"))
For i = 0 To UBound(cases)
    Set r = runner.Run(Probe("stdin"), 0, "", "ansi", cases(i)(0))
    CheckEqual r.Output, cases(i)(1) & vbLf, "InputText of " & Len(cases(i)(0)) & " characters, then its end"
Next
CheckEqual runner.Run(Probe("stdin")).Output, "stdin 0" & vbLf, "no InputText: standard input is the NUL device"
mark = LogMark()
Set r = runner.Run(Probe("stdin"), 0, "", "ansi", "secret-input")
Check LoggedSince(mark, "[Run] InputBytes=12"), "the log counts the input's bytes"
Check Not LoggedSince(mark, "secret-input"), "the log never holds the input's text"

' ---- Environment: (entries, command, output) ----------------------------------------------------
cases = Array( _
    Array(Array("MORVANE_TALK_A=one", "morvane_talk_b=two"), "echo %MORVANE_TALK_A%-%MORVANE_TALK_B%", "one-two"), _
    Array(Array("MORVANE_TALK_A=one", "MORVANE_TALK_A=again"), "echo %MORVANE_TALK_A%", "again"), _
    Array(Array("PATHEXT="), "echo [%PATHEXT%]", "[%PATHEXT%]"))
For i = 0 To UBound(cases)
    Set r = runner.Run("cmd /c " & cases(i)(1), 0, "", "ansi", , cases(i)(0))
    CheckEqual Trim(Replace(r.Output, vbCrLf, "")), cases(i)(2), "Environment case " & i & ": " & cases(i)(1)
Next
CheckEqual Trim(Replace(runner.Run("cmd /c echo [%MORVANE_TALK_A%]").Output, vbCrLf, "")), _
    "[%MORVANE_TALK_A%]", "the environment is the program's own: the next run has none of it"
mark = LogMark()
runner.Run "cmd /c exit 0", 0, "", "ansi", , Array("MORVANE_TALK_A=hidden-value", "MORVANE_TALK_B=")
Check LoggedSince(mark, "[Run] Environment = MORVANE_TALK_A, MORVANE_TALK_B"), "the log names the variables"
Check Not LoggedSince(mark, "hidden-value"), "the log never holds their values"

' ---- SeparateErrors ---------------------------------------------------------------------------
Set r = runner.Run(Probe("out a err b out c err d"), 0, "", "ansi", , , True)
CheckEqual r.Output, "ac", "SeparateErrors: Output holds standard output only"
CheckEqual r.ErrorOutput, "bd", "SeparateErrors: ErrorOutput holds standard error"
Set r = runner.Run(Probe("out a err b"))
CheckEqual r.Output, "ab", "merged by default"
CheckEqual r.ErrorOutput, "", "merged: ErrorOutput is empty"
For Each v In Array(1, "True", "true")
    CheckEqual runner.Run(Probe("err e"), 0, "", "ansi", , , v).ErrorOutput, "e", "SeparateErrors " & v & " is True"
Next

' ---- Start: input and the pull reads ----------------------------------------------------------
Set p = runner.Start(Probe("stdin lines 3 0 out partial"))
p.Write "xy"
p.WriteLine "z"
p.CloseInput
lines = LinesUntilTheEnd(p, 20)
CheckEqual lines, "[stdin 5][line 0][line 1][line 2][partial]", "ReadLine: every line without its end, the partial last one too"
CheckEqual p.ReadLine(1), "", "at the end ReadLine gives """""
CheckEqual p.AtEndOfOutput, True, "AtEndOfOutput once everything was read"
CheckEqual p.ReadOutput(), "", "ReadOutput: nothing is new"
CheckEqual p.Output, "stdin 5" & vbLf & "line 0" & vbLf & "line 1" & vbLf & "line 2" & vbLf & "partial", "Output still holds everything"

Set p = runner.Start(Probe("out one sleep 400 out two sleep 400 out three"), "", "ansi", , True)
Check p.Wait(20), "the program ends"
CheckEqual p.ReadOutput() & "|" & p.ReadOutput(), "onetwothree|", "ReadOutput never gives the same text twice"
CheckEqual p.ReadErrorOutput(), "", "ReadErrorOutput with separate errors"

Set p = runner.Start(Probe("sleep 5000 out late"))
v = p.ReadLine(0.5)
Check IsEmpty(v), "ReadLine gives Empty when its timeout runs out first"
CheckEqual p.AtEndOfOutput, False, "not at the end while the program runs"
p.Terminate

' Progress lines rewritten with CR arrive one by one.
Set p = runner.Start(Probe("hex 31300d32300d3130300d0a646f6e65"))
Check p.Wait(20), "the progress program ends"
lines = LinesUntilTheEnd(p, 5)
CheckEqual lines, "[10][20][100][done]", "CR, CR LF and the end each end a line"

' ---- errors -------------------------------------------------------------------------------------
Set p = runner.Start(Probe("stdin"))
p.CloseInput
On Error Resume Next
p.Write "late"
CheckError 5, "Write after CloseInput"
Check InStr(Err.Description, "input is closed") > 0, "Write after CloseInput says the input is closed (" & Err.Description & ")"
Err.Clear
p.ReadErrorOutput
CheckError 5, "ReadErrorOutput when errors are merged"
Err.Clear
On Error GoTo 0
Check p.Wait(20), "the program whose input was closed ends"

Set p = runner.Start(Probe("exit 0"))
Check p.Wait(20), "a program that ends without reading"
On Error Resume Next
For i = 1 To 3
    p.Write String(70000, "x")
    If Err.Number <> 0 Then Exit For
Next
Check Err.Number <> 0 And Err.Number <> 5, "Write to an ended program fails with the system's error (" & Hex(Err.Number) & " " & Err.Description & ")"
Err.Clear
On Error GoTo 0

cases = Array( _
    Array("an Environment that is not an array", "notarray", Empty), _
    Array("an entry without =", Array("NOEQUALS"), Empty), _
    Array("an entry with an empty name", Array("=value"), Empty), _
    Array("a SeparateErrors that is not Boolean-like", Empty, "maybe"), _
    Array("a Null SeparateErrors", Empty, Null))
For i = 0 To UBound(cases)
    mark = LogMark()
    On Error Resume Next
    If IsEmpty(cases(i)(1)) Then
        Set r = runner.Run(Probe("exit 0"), 0, "", "ansi", , , cases(i)(2))
    Else
        Set r = runner.Run(Probe("exit 0"), 0, "", "ansi", , cases(i)(1))
    End If
    CheckError 5, cases(i)(0)
    Err.Clear
    On Error GoTo 0
    Check Not LoggedSince(mark, "ExitCode="), cases(i)(0) & ": nothing started"
Next


' ---- Interrupt and TimeoutGraceSeconds, late-bound as scripts call them ---------------------------
Dim interruptible, marker
interruptible = """" & Fixture("interruptible.exe") & """ "
marker = ScratchDir() & "vbs_interrupt.txt"
Set p = runner.Start(interruptible & "handle """ & marker & """ 9")
Check Left(p.ReadLine(10), 5) = "ready", "the console program is ready"
mark = LogMark()
p.Interrupt
Check p.Wait(15), "Interrupt: the program stops"
CheckEqual p.ExitCode, 9, "Interrupt: with its own exit code"
Check LoggedSince(mark, "[Start] Interrupted"), "the log says [Start] Interrupted"
p.Interrupt
Check True, "Interrupt of an ended program raises nothing"
CheckEqual runner.TimeoutGraceSeconds, 0, "TimeoutGraceSeconds is 0 by default"
runner.TimeoutGraceSeconds = 5
Set r = runner.Run(interruptible & "handle """ & marker & """ 8", 1)
Check r.TimedOut, "a timeout with a grace: TimedOut"
CheckEqual r.ExitCode, 8, "a timeout with a grace: the program's own exit code"
On Error Resume Next
runner.TimeoutGraceSeconds = -1
CheckError 5, "a negative TimeoutGraceSeconds"
Err.Clear
On Error GoTo 0
CheckEqual runner.TimeoutGraceSeconds, 5, "a refused grace leaves the one before"

Finish
