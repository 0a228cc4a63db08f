' RunCmd through late binding: start, wait, failure positions, the 16-bit overflow.
Dim server, mark, marker, result
Set server = CreateObject("Kelvora.morvaneCom")

' Waits until the program has ended, and its exit code does not count.
marker = ScratchDir() & "runcmd-ended.txt"
If gFso.FileExists(marker) Then gFso.DeleteFile marker
mark = LogMark()
result = server.RunCmd(Probe("sleep 300 touch """ & marker & """ exit 3"), 0, True)
CheckEqual result, True, "RunCmd waits for a program that exits with 3 and returns True"
Check gFso.FileExists(marker), "the program had ended when RunCmd returned"
CheckLog mark, Array("[RunCmd] strCmd = " & Probe("sleep 300 touch """ & marker & """ exit 3")), _
    "a successful wait logs the command line only"

' Any non-zero wait flag waits.
Dim flag
For Each flag In Array(1, -1, 2)
    If gFso.FileExists(marker) Then gFso.DeleteFile marker
    result = server.RunCmd(Probe("sleep 200 touch """ & marker & """"), 0, flag)
    Check result And gFso.FileExists(marker), "bWait=" & flag & " waits"
Next

' Without waiting: True at once, one log line.
mark = LogMark()
CheckEqual server.RunCmd(Probe("exit 0"), 1, False), True, "RunCmd without waiting returns True"
CheckLog mark, Array("[RunCmd] strCmd = " & Probe("exit 0")), "no wait logs the command line only"

' A program found nowhere, and an empty command line.
mark = LogMark()
CheckEqual server.RunCmd("no-such-program-here.exe", 0, True), False, "a missing program returns False"
CheckLog mark, Array("[RunCmd] strCmd = no-such-program-here.exe", "[RunCmd] Pos=10001, ErrorCode=2"), _
    "a missing program logs position 10001 with error 2"
mark = LogMark()
CheckEqual server.RunCmd("", 0, True), False, "an empty command line returns False"
Dim entries
entries = LogEntriesSince(mark)
Check UBound(entries) = 1, "an empty command line logs two lines"
If UBound(entries) = 1 Then
    CheckEqual entries(0), "[RunCmd] strCmd = ", "the empty command line is logged"
    Check Left(entries(1), 30) = "[RunCmd] Pos=10001, ErrorCode=", "the empty command line fails at 10001"
End If

' The show-window value must fit in 16 bits; the limits themselves are accepted.
Dim show
For Each show In Array(32768, -32769)
    mark = LogMark()
    On Error Resume Next
    result = Empty
    result = server.RunCmd(Probe("exit 0"), show, True)
    CheckEqual Err.Number, 6, "wShowWindow " & show & " fails with error 6"
    CheckEqual Err.Description, "Overflow", "wShowWindow " & show & " says Overflow"
    On Error GoTo 0
    CheckLog mark, Array(), "wShowWindow " & show & " logs nothing"
Next
For Each show In Array(32767, -32768)
    CheckEqual server.RunCmd(Probe("exit 0"), show, True), True, "wShowWindow " & show & " is accepted"
Next

' Released before the end: Wine's cscript does not release a script's objects on Quit.
Set server = Nothing
Finish
