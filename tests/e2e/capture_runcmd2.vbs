' RunCmd2 through late binding: what a captured run returns and logs, for programs that write on
' both streams, write nothing, fail, hand their output to a background process, close it early,
' cannot be started, or are given a show-window value that does not fit.
Dim server, mark, result, entries, i
Set server = CreateObject("Kelvora.morvaneCom")

' Each entry: what is checked, the probe's verbs, the text RunCmd2 returns.
Dim cases, entry
cases = Array( _
    Array("both streams interleaved in the order written", "out o1 err e1 out o2 err e2", "o1e1o2e2"), _
    Array("no output is the empty string", "exit 0", ""), _
    Array("a non-zero exit code does not hide the text", "out partial err "" on error"" exit 7", "partial on error"), _
    Array("output that reads like a launch failure is returned as it is", "out ""failed to execute command""", _
          "failed to execute command"))
For Each entry In cases
    mark = LogMark()
    CheckEqual server.RunCmd2(Probe(entry(1)), 0), entry(2), entry(0)
    CheckLog mark, Array("[RunCmd2] strCmd = " & Probe(entry(1)), "[RunCmd2] strReturn=" & entry(2)), _
        entry(0) & ": command line and result logged"
Next

' The limits of the 16-bit show-window field are accepted (1 shows the console window).
Dim show
For Each show In Array(32767, -32768, 1)
    CheckEqual server.RunCmd2(Probe("out shown"), show), "shown", "wShowWindow " & show & " is accepted"
Next

' A background process that keeps the inherited output open: the call ends with that process,
' so its late text is part of the result. The inner command line is one argument of spawn.
Dim background
background = "out early spawn ""\""" & Fixture("probe.exe") & "\"" sleep 1000 out late"""
CheckEqual server.RunCmd2(Probe(background), 0), "earlylate", _
    "RunCmd2 returns only when the background process holding the output has ended"

' A program that closes its output and keeps running: the call returns what it wrote while the
' program still runs. The GUI fixture stands in for it: under Wine a console child gets a
' console host that holds the pipe's write end as well, so closing the child's own handles would
' not end the capture until the child ends (on Windows it would).
Dim marker
marker = ScratchDir() & "capture-still-running.txt"
If gFso.FileExists(marker) Then gFso.DeleteFile marker
result = server.RunCmd2("""" & Fixture("probe_gui.exe") & """ out before close sleep 2000 touch """ & marker & """", 0)
CheckEqual result, "before", "a program that closed its output gives what it wrote before"
Check Not gFso.FileExists(marker), "RunCmd2 returned while that program was still running"
Check WaitForFile(marker, 10000), "that program went on running and touched its marker later"

' Programs that cannot be started.
mark = LogMark()
CheckEqual server.RunCmd2("no-such-program-here.exe", 0), "failed to execute command", _
    "a missing program gives the failure text"
CheckLog mark, Array("[RunCmd2] strCmd = no-such-program-here.exe", "[RunCmd2] Pos=20001, ErrorCode=2"), _
    "a missing program logs position 20001 with error 2"
mark = LogMark()
CheckEqual server.RunCmd2("", 0), "failed to execute command", "an empty command line gives the failure text"
entries = LogEntriesSince(mark)
Check UBound(entries) = 1, "an empty command line logs two lines"
If UBound(entries) = 1 Then
    CheckEqual entries(0), "[RunCmd2] strCmd = ", "the empty command line is logged"
    ' Wine reports error 2 here; Windows may report another code.
    CheckEqual Left(entries(1), 31), "[RunCmd2] Pos=20001, ErrorCode=", "the empty command line fails at 20001"
End If

' A show-window value that does not fit in 16 bits: error 6 after the command line is logged,
' nothing started, nothing returned.
For Each show In Array(32768, -32769)
    If gFso.FileExists(marker) Then gFso.DeleteFile marker
    mark = LogMark()
    On Error Resume Next
    result = "untouched"
    result = server.RunCmd2(Probe("touch """ & marker & """ out started"), show)
    CheckEqual Err.Number, 6, "wShowWindow " & show & " fails with error 6"
    CheckEqual Err.Description, "Overflow", "wShowWindow " & show & " says Overflow"
    On Error GoTo 0
    CheckEqual result, "untouched", "wShowWindow " & show & " hands no result back"
    CheckLog mark, Array("[RunCmd2] strCmd = " & Probe("touch """ & marker & """ out started")), _
        "wShowWindow " & show & " logs the command line only"
    Pause 200
    Check Not gFso.FileExists(marker), "wShowWindow " & show & " starts nothing"
Next

' More than one read's worth (1 MiB): all of it, in order, the same bytes as the program's output
' redirected to a file. Last, so that the other checks do not read this entry back from the log.
Const kLargeSize = 1048576
Dim reference, referencePath, stream
referencePath = ScratchDir() & "capture-large-reference.txt"
gShell.Run "cmd /c """ & Probe("pattern " & kLargeSize) & " > """ & referencePath & """""", 0, True
Set stream = gFso.OpenTextFile(referencePath, 1)
reference = stream.ReadAll
stream.Close
gFso.DeleteFile referencePath
CheckEqual Len(reference), kLargeSize, "the reference file holds the whole pattern"
mark = LogMark()
result = server.RunCmd2(Probe("pattern " & kLargeSize), 0)
CheckEqual Len(result), kLargeSize, "RunCmd2 returns all of the 1 MiB"
Check result = reference, "RunCmd2 returns the 1 MiB intact and in order" & FirstDifference(result, reference)
entries = LogEntriesSince(mark)
Check UBound(entries) = 1, "the large output logs two entries"
If UBound(entries) = 1 Then
    Check entries(1) = "[RunCmd2] strReturn=" & reference, "the log holds the whole large output"
End If
' The tests after this one read the log back from their marks on; a megabyte in front of every
' mark only slows them down. The server opens the log for every entry, so it may go between calls.
gFso.DeleteFile LogPath()

' Where two long texts part, for the failure message (empty when they are the same).
Function FirstDifference(actual, expected)
    Dim position
    FirstDifference = ""
    If actual = expected Then Exit Function
    position = 1
    Do While position <= Len(actual) And position <= Len(expected)
        If Mid(actual, position, 1) <> Mid(expected, position, 1) Then Exit Do
        position = position + 1
    Loop
    FirstDifference = ": first difference at character " & position & ", got [" & Mid(actual, position, 40) & _
        "], expected [" & Mid(expected, position, 40) & "]"
End Function

' Released before the end: Wine's cscript keeps a script's objects when WScript.Quit ends it,
' and the server would then never end.
Set server = Nothing
Finish
